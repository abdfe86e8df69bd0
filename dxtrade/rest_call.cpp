// REST URLs with encoded query values, and the texts and errors of a call's answer.
#include "dxtrade/rest_call.hpp"

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace orvantix::dxtrade {

std::string rest_url(std::string_view base_url, std::string_view path,
                     std::initializer_list<QueryPair> query) {
  std::string url(base_url);
  url += path;
  // The first pair is preceded by '?', and every later pair by '&'.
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

// A body read error does not count as a failed call here; callers check body_error separately.
bool call_failed(const HttpResult& result) {
  return !result || result->status >= 400 || result->redirect_not_followed;
}

std::string failure_text(const HttpResult& result) {
  if (!result) return result.error().text;
  std::string text = fmt::format("{}: status code {}", result->url, result->status);
  if (result->redirected_from)
    text += fmt::format(" (redirected from {})", *result->redirected_from);
  return text;
}

// The order of the checks matters. A transport failure comes first, then an error status or an
// unfollowed redirect, and only then a body read error on a success, which gives Io instead of
// Http.
core::BrokerResult<std::string> answer_text(const HttpResult& result) {
  if (!result)
    return std::unexpected(core::http_status_error({.transport_error = result.error().text}));
  const HttpResponse& response = *result;
  if (response.status >= 400 || response.redirect_not_followed) {
    std::optional<std::string> body;
    // The failed call's body is attached only when it was read whole; otherwise the error carries
    // no body.
    if (!response.body_error) body = core::utf8_lossy(response.body);
    return std::unexpected(core::http_status_error(
        {.status = response.status, .url = response.url, .body = std::move(body)}));
  }
  if (response.body_error) return std::unexpected(core::BrokerError::io(*response.body_error));
  return core::utf8_lossy(response.body);
}

namespace {

struct ChangeWords {
  std::string_view not_sent;
  std::string_view may_have_happened;
};

// The one place these texts are written.
ChangeWords words_of(BrokerChange change) {
  // Each enumerator has a case. The return after the switch is reached only by a value outside the
  // enumerators.
  switch (change) {
    case BrokerChange::Order: return {"the order was not sent", "the order may have been placed"};
    case BrokerChange::Cancel:
      return {"the cancel was not sent", "the cancel may have gone through"};
    case BrokerChange::ClosePosition:
      return {"the close was not sent", "the position may have been closed"};
    case BrokerChange::LocateIssue:
      return {"the locate request was not sent", "the locate may have been requested"};
    case BrokerChange::LocateAccept:
      return {"the acceptance was not sent", "the locate may have been accepted"};
    case BrokerChange::LocateDecline:
      return {"the decline was not sent", "the locate may have been declined"};
    case BrokerChange::AccountSwitch:
      return {"the switch was not sent", "the account may have been switched"};
  }
  return {"the request was not sent", "the request may have gone through"};
}

}  // namespace

core::BrokerError unanswered_change_error(BrokerChange change, const TransportFailure& failure) {
  const ChangeWords words = words_of(change);
  // When nothing was sent, the error is a plain http error because the change surely did not
  // happen; otherwise the outcome is reported as unknown.
  if (!failure.request_sent) {
    return core::BrokerError::http(
        fmt::format("No connection to the server: {} ({})", words.not_sent, failure.text));
  }
  return core::BrokerError::http_fate_unknown(
      fmt::format("No answer from the server: {} ({})", words.may_have_happened, failure.text));
}

bool answered_by_gateway(unsigned status) { return status == 502 || status == 504; }

core::BrokerError gateway_change_error(BrokerChange change, std::string_view failure) {
  return core::BrokerError::http_fate_unknown(fmt::format(
      "No answer from the server: {} ({})", words_of(change).may_have_happened, failure));
}

// The checks run in this order: no answer, then a 502 or 504, then a success whose body broke off,
// and finally answer_text. A 504 therefore becomes a fate-unknown error rather than
// http_status_error. A 500 with an unreadable body falls through to answer_text and gives
// http_status_error without a body.
core::BrokerResult<std::string> change_answer_text(BrokerChange change, const HttpResult& result) {
  if (!result) return std::unexpected(unanswered_change_error(change, result.error()));
  if (answered_by_gateway(result->status))
    return std::unexpected(gateway_change_error(change, failure_text(result)));
  if (!call_failed(result) && result->body_error) {
    return std::unexpected(core::BrokerError::http_fate_unknown(
        fmt::format("The server's answer could not be read: {} ({})",
                    words_of(change).may_have_happened, *result->body_error)));
  }
  return answer_text(result);
}

// The result is empty both for a failed call and for a success whose body could not be read.
std::string answer_text_or_empty(const HttpResult& result) {
  if (call_failed(result) || result->body_error) return {};
  return core::utf8_lossy(result->body);
}

}  // namespace orvantix::dxtrade
