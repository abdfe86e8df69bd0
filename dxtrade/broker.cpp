// DxTradeBroker: construction, its locked fields, and the operations that send nothing.
#include "dxtrade/broker.hpp"

#include "dxtrade/http_headers.hpp"

namespace orvantix::dxtrade {

std::string trim_base_url(std::string_view configured) {
  while (configured.ends_with('/')) configured.remove_suffix(1);
  return std::string(configured);
}

DxTradeBroker::DxTradeBroker(DxTradeSessionParts parts)
    : base_url_(std::move(parts.base_url)), csrf_token_(std::move(parts.csrf_token)),
      tracking_id_(std::move(parts.tracking_id)), order_route_(std::move(parts.order_route)),
      agent_(parts.agent ? std::move(parts.agent) : std::make_unique<HttpAgent>()),
      clocks_(parts.clocks), cookies_(std::move(parts.cookies)),
      active_account_(std::move(parts.active_account)), stream_stop_(std::move(parts.stream_stop)) {
  // The session's orders, closes and cancels go out on a connection opened ahead of them.
  agent_->keep_ready_connection(base_url_);
}

std::optional<std::string> DxTradeBroker::active_account() const {
  std::lock_guard lock(active_account_mutex_);
  return active_account_;
}

void DxTradeBroker::set_active_account(std::string account_id) {
  std::lock_guard lock(active_account_mutex_);
  active_account_ = std::move(account_id);
}

HeaderList DxTradeBroker::xhr_headers() const {
  std::string cookie_text = cookies_.header();
  return dxtrade::xhr_headers({.base_url = base_url_,
                               .csrf_token = csrf_token_,
                               .tracking_id = tracking_id_,
                               .cookie_header = cookie_text});
}

// This back end's positions and orders arrive only on the stream: no snapshot to offer.
core::ListSnapshot<core::Position> DxTradeBroker::get_positions() { return std::nullopt; }
core::ListSnapshot<core::Order> DxTradeBroker::get_orders() { return std::nullopt; }

std::string DxTradeBroker::name() const { return "dxtrade"; }

// The stream reader closes its connection within its receiver check, even while the event
// pump still listens or the server keeps sending; the agent and cookies go with the last
// reference. Asking again changes nothing.
void DxTradeBroker::disconnect() {
  stream_stop_.request_stop();
  // A session that ended keeps no connection open to its server.
  agent_->stop_ready_connection();
}

}  // namespace orvantix::dxtrade
