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

// True when the call got no answer, an answer with status 400 or above, or a redirect it
// would not follow.
bool call_failed(const HttpResult& result);

// How a failed call is named in diagnostic lines and short-locate errors: for an error
// status "{url}: status code {status}", with " (redirected from {url})" after redirects; for
// no answer the client's own description.
std::string failure_text(const HttpResult& result);

// A successful call's body as text (invalid UTF-8 replaced); BrokerError::Io when it could
// not be read. A failed call gives http_status_error's BrokerError::Http.
core::BrokerResult<std::string> answer_text(const HttpResult& result);

// The calls that change something at the broker. Each goes out once (Repeat::Never), and a
// failure without an answer tells the trader what is known of it.
enum class BrokerChange {
  Order,
  Cancel,
  ClosePosition,
  LocateIssue,
  LocateAccept,
  LocateDecline,
  AccountSwitch
};

// The error of a change that got no answer. When no byte of it can have reached the server:
// "No connection to the server: the order was not sent ({failure})". Otherwise, a
// BrokerError::http_fate_unknown with "No answer from the server: the order may have been
// placed ({failure})". Each change has its own words for the two.
core::BrokerError unanswered_change_error(BrokerChange change, const TransportFailure& failure);

// Whether a status is a gateway's in front of the server rather than the server's own: 502 (the
// gateway got no valid answer from it) or 504 (it timed out waiting for one). Such an answer
// cannot say whether the server took the call.
bool answered_by_gateway(unsigned status);

// The error of a change so answered, `failure` naming the answer ("{url}: status code 504"): a
// BrokerError::http_fate_unknown with "No answer from the server: the order may have been
// placed ({failure})".
core::BrokerError gateway_change_error(BrokerChange change, std::string_view failure);

// answer_text for a change: the same, except that no answer at all gives
// unanswered_change_error, an answer of a gateway without the server's gives
// gateway_change_error, and a success whose body could not be read whole (it broke off, the
// call's limit ran out while it came, or it was too long) a BrokerError::http_fate_unknown with
// "The server's answer could not be read: the order may have been placed ({body error})": the
// server took the call, and what it said of it is lost.
core::BrokerResult<std::string> change_answer_text(BrokerChange change, const HttpResult& result);

// A successful call's body as text, or empty text when it could not be read.
std::string answer_text_or_empty(const HttpResult& result);

}  // namespace orvantix::dxtrade
