// One REST call of the DXtrade session: its URL, and its answer as text or as a BrokerError.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/broker_error.hpp"
#include "dxtrade/http_agent.hpp"

namespace orvantix::dxtrade {

struct QueryPair {
  std::string_view key;    // a fixed text of the operation, sent as it is
  std::string_view value;  // percent-encoded
};

// base_url + path (beginning "/api/"), then "?key=value&..." when there is a query.
std::string rest_url(std::string_view base_url, std::string_view path,
                     std::initializer_list<QueryPair> query = {});

// True when the call got no answer or an answer with status 400 or above.
bool call_failed(const HttpResult& result);

// How a failed call is named in diagnostic lines and short-locate errors: for an error
// status "{url}: status code {status}", with " (redirected from {url})" after redirects; for
// no answer the client's own description.
std::string failure_text(const HttpResult& result);

// A successful call's body as text (invalid UTF-8 replaced); BrokerError::Io when it could
// not be read. A failed call gives http_status_error's BrokerError::Http.
core::BrokerResult<std::string> answer_text(const HttpResult& result);

// A successful call's body as text, or empty text when it could not be read.
std::string answer_text_or_empty(const HttpResult& result);

}  // namespace orvantix::dxtrade
