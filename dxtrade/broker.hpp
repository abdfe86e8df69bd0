// DxTradeBroker: the DXtrade implementation of Broker, one per logged-in session.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/broker.hpp"
#include "dxtrade/clocks.hpp"
#include "dxtrade/cookies.hpp"
#include "dxtrade/http_agent.hpp"
#include "dxtrade/rest_call.hpp"

namespace orvantix::dxtrade {

// What the open has gathered by the time the session stands.
struct DxTradeSessionParts {
  std::string base_url;  // without trailing "/"
  std::string csrf_token;
  std::string tracking_id;
  std::optional<std::string> order_route;
  std::unique_ptr<HttpAgent> agent;
  CookieMap cookies;
  std::optional<std::string> active_account;
  DxTradeClocks clocks;  // the order calls' limits
  // Shared with the stream reader, which ends once it is asked.
  std::stop_source stream_stop;
};

// The configured base URL with every trailing "/" removed.
std::string trim_base_url(std::string_view configured);

// Shared by the command layer and every running broker job; every operation may run on
// several threads at once. Only the cookies and the active account change, each under its
// own lock, which is never held while a request is in flight and never together with the
// other. disconnect asks the session's stream reader to end and closes the connection the agent
// keeps ready for the next change.
class DxTradeBroker final : public core::Broker {
 public:
  // The CSRF token and the tracking id go into headers as given: the open takes them from the
  // server only when they are printable ASCII (extract_csrf_token, parse_ws_frames), and the
  // agent refuses to send a header line that another line could be smuggled into.
  explicit DxTradeBroker(DxTradeSessionParts parts);

  core::BrokerResult<core::PlacedOrder> place_order(const core::OrderRequest& order) override;
  core::BrokerResult<std::string> cancel_order(const std::string& account_id,
                                               const std::string& order_chain_id) override;
  core::BrokerResult<std::string> close_position(const std::string& position_code,
                                                 const std::string& symbol) override;
  core::BrokerResult<std::vector<core::DxTradeSuggest>> search_symbol(
      const std::string& query) override;
  core::BrokerResult<core::Instrument> get_instrument_info(const std::string& symbol) override;
  core::BrokerResult<void> switch_account(const std::string& account_id) override;
  core::BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  core::ListSnapshot<core::Position> get_positions() override;
  core::ListSnapshot<core::Order> get_orders() override;
  std::string name() const override;
  core::BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  core::BrokerResult<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                const std::string& destination) override;
  core::BrokerResult<void> accept_short_locate(const std::string& locate_id) override;
  core::BrokerResult<void> decline_short_locate(const std::string& locate_id) override;
  void disconnect() override;

  const std::string& base_url() const { return base_url_; }
  const std::string& csrf_token() const { return csrf_token_; }
  const std::string& tracking_id() const { return tracking_id_; }
  const std::optional<std::string>& order_route() const { return order_route_; }
  const HttpAgent& agent() const { return *agent_; }
  SessionCookies& cookies() { return cookies_; }
  const SessionCookies& cookies() const { return cookies_; }
  // A copy, taken under its lock.
  std::optional<std::string> active_account() const;

  // The 16 headers of a REST call, with the cookies as they stand now.
  HeaderList xhr_headers() const;

 private:
  void set_active_account(std::string account_id);
  // One short-locate call: POST with an empty body; `kind` is "issue", "accept" or "decline".
  core::BrokerResult<void> post_short_locate(const std::string& url, std::string_view kind,
                                             BrokerChange change);

  const std::string base_url_;
  const std::string csrf_token_;
  const std::string tracking_id_;
  const std::optional<std::string> order_route_;
  const std::unique_ptr<HttpAgent> agent_;
  const DxTradeClocks clocks_;
  SessionCookies cookies_;
  mutable std::mutex active_account_mutex_;
  std::optional<std::string> active_account_;
  std::stop_source stream_stop_;
};

}  // namespace orvantix::dxtrade
