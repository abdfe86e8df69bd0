// REST URLs with encoded query values, and the texts and errors of a call's answer.
#include "dxtrade/rest_call.hpp"

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace orvantix::dxtrade {

std::string rest_url(std::string_view base_url, std::string_view path,
                     std::initializer_list<QueryPair> query) {
  std::string url(base_url);
  url += path;
  char separator = '?';
  for (const auto& pair : query) {
    url += separator;
    separator = '&';
    url += pair.key;
    url += '=';
    url += query_encode(pair.value);
  }
  return url;
}

bool call_failed(const HttpResult& result) { return !result || result->status >= 400; }

std::string failure_text(const HttpResult& result) {
  if (!result) return result.error().text;
  std::string text = fmt::format("{}: status code {}", result->url, result->status);
  if (result->redirected_from) text += fmt::format(" (redirected from {})", *result->redirected_from);
  return text;
}

core::BrokerResult<std::string> answer_text(const HttpResult& result) {
  if (!result) return std::unexpected(core::http_status_error({.transport_error = result.error().text}));
  const HttpResponse& response = *result;
  if (response.status >= 400) {
    std::optional<std::string> body;
    if (!response.body_error) body = core::utf8_lossy(response.body);
    return std::unexpected(core::http_status_error(
        {.status = response.status, .url = response.url, .body = std::move(body)}));
  }
  if (response.body_error) return std::unexpected(core::BrokerError::io(*response.body_error));
  return core::utf8_lossy(response.body);
}

std::string answer_text_or_empty(const HttpResult& result) {
  if (call_failed(result) || result->body_error) return {};
  return core::utf8_lossy(result->body);
}

}  // namespace orvantix::dxtrade
