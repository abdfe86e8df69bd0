// Display texts of BrokerError and the error of a failed DXtrade HTTP request.
#include "core/broker_error.hpp"

#include <fmt/format.h>

namespace orvantix::core {

// Prefixes the stored text with a label for its kind. For the live-account guard, the text is the
// account id and the paper flag shows as Some(value), or None when unknown. A kind outside the
// listed cases yields the bare text.
std::string BrokerError::display() const {
  switch (kind_) {
    case Kind::Config: return fmt::format("config error: {}", text_);
    case Kind::Login: return fmt::format("login failed: {}", text_);
    case Kind::Http: return fmt::format("HTTP error: {}", text_);
    case Kind::WebSocket: return fmt::format("WebSocket error: {}", text_);
    case Kind::Json: return fmt::format("JSON error: {}", text_);
    case Kind::Io: return fmt::format("IO error: {}", text_);
    case Kind::LiveAccountGuard: {
      std::string flag = paper_money_ ? fmt::format("Some({})", *paper_money_) : "None";
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). "
          "Set allow_live = true to trade on live accounts.",
          text_, flag);
    }
  }
  return text_;
}

// Without a status, only the transport error is kept. With one, status 503 becomes "HTTP 503 from
// <url>: <body>", with an empty body part when none came back.
BrokerError http_status_error(HttpFailure failure) {
  if (!failure.status) return BrokerError::http(std::move(failure.transport_error));
  return BrokerError::http(
      fmt::format("HTTP {} from {}: {}", *failure.status, failure.url, failure.body.value_or("")));
}

}  // namespace orvantix::core
