// The account switch request, Broker::switch_account and the three short-locate calls.
#include "dxtrade/account_ops.hpp"

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/http_headers.hpp"
#include "dxtrade/rest_call.hpp"

namespace orvantix::dxtrade {

core::BrokerResult<SwitchAnswer> switch_account_request(const HttpAgent& agent,
                                                        std::string_view base_url,
                                                        std::string_view csrf_token,
                                                        std::string_view account_id,
                                                        SessionCookies& cookies) {
  std::string url = rest_url(base_url, "/api/accounts/switch", {{"accountId", account_id}});
  std::string cookie_text = cookies.header();
  HeaderList headers = switch_account_headers(
      {.base_url = base_url, .csrf_token = csrf_token, .cookie_header = cookie_text});
  HttpResult result = agent.send({"POST", url, std::move(headers), std::nullopt, Repeat::Never});
  if (!result)
    return std::unexpected(unanswered_change_error(BrokerChange::AccountSwitch, result.error()));

  // The server moves the session to the new account through its cookies, refusal or not.
  cookies.capture(*result);
  SwitchAnswer answer{.status = result->status,
                      .url = result->url,
                      .redirect_not_followed = result->redirect_not_followed};
  if (answer.refused()) {
    if (!result->body_error) answer.body = core::utf8_lossy(result->body);
    core::diag("[auth] switch_account got {} for account {}: {}", answer.status, account_id,
               answer.body);
  }
  return answer;
}

core::BrokerResult<void> DxTradeBroker::switch_account(const std::string& account_id) {
  auto answer = switch_account_request(*agent_, base_url_, csrf_token_, account_id, cookies_);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A refused switch leaves the server on the old account, so this back end stays there too;
  // so does one that a gateway answered for the server, which the server may have taken or not.
  if (answer->refused() && answered_by_gateway(answer->status)) {
    return std::unexpected(
        gateway_change_error(BrokerChange::AccountSwitch,
                             fmt::format("{}: status code {}", answer->url, answer->status)));
  }
  if (answer->refused()) {
    return std::unexpected(core::http_status_error(
        {.status = answer->status, .url = answer->url, .body = answer->body}));
  }
  set_active_account(account_id);
  return {};
}

// `kind` is "issue", "accept" or "decline": it names the call in its lines and its error.
core::BrokerResult<void> DxTradeBroker::post_short_locate(const std::string& url,
                                                          std::string_view kind,
                                                          BrokerChange change) {
  const bool issue = kind == "issue";
  if (issue) {
    core::debug_log("[sls] POST {}", url);
  } else {
    core::debug_log("[sls] POST {} ({})", url, kind);
  }
  HttpResult result = agent_->send({"POST", url, xhr_headers(), std::string(), Repeat::Never});
  if (call_failed(result)) {
    // The failure text names the URL and status, not the answer body.
    std::string failure = failure_text(result);
    core::debug_log("[sls] {} failed: {}", kind, failure);
    // Without an answer the call may have gone through: not a failure to report as such.
    if (!result) return std::unexpected(unanswered_change_error(change, result.error()));
    if (answered_by_gateway(result->status))
      return std::unexpected(gateway_change_error(change, failure));
    return std::unexpected(
        core::BrokerError::http(fmt::format("Short locate {} failed: {}", kind, failure)));
  }
  if (issue)
    core::debug_log("[sls] issue response: {}", core::cut_chars(answer_text_or_empty(result), 500));
  return {};
}

core::BrokerResult<void> DxTradeBroker::request_short_locate(const std::string& symbol,
                                                             std::int64_t quantity,
                                                             const std::string& /*destination*/) {
  // The destination is only shown on the page; the server picks the route of a locate itself.
  if (quantity <= 0) {
    return std::unexpected(core::BrokerError::http(
        fmt::format("Short locate issue failed: quantity must be above 0, not {}", quantity)));
  }
  std::string account = active_account().value_or("");
  std::string amount = std::to_string(quantity);
  std::string url = rest_url(base_url_, "/api/shortlocate/issue",
                             {{"accountId", account}, {"symbol", symbol}, {"quantity", amount}});
  return post_short_locate(url, "issue", BrokerChange::LocateIssue);
}

core::BrokerResult<void> DxTradeBroker::accept_short_locate(const std::string& locate_id) {
  std::string account = active_account().value_or("");
  std::string url = rest_url(base_url_, "/api/shortlocate/accept",
                             {{"accountId", account}, {"shortLocateOrderId", locate_id}});
  return post_short_locate(url, "accept", BrokerChange::LocateAccept);
}

core::BrokerResult<void> DxTradeBroker::decline_short_locate(const std::string& locate_id) {
  std::string account = active_account().value_or("");
  std::string url = rest_url(base_url_, "/api/shortlocate/decline",
                             {{"accountId", account}, {"locateId", locate_id}});
  return post_short_locate(url, "decline", BrokerChange::LocateDecline);
}

}  // namespace orvantix::dxtrade
