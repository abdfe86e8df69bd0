// The DXtrade open: login, first stream, account switch, guard, stock route, broker.
#include "dxtrade/connect.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug_text.hpp"
#include "core/diagnostics.hpp"
#include "core/text_cut.hpp"
#include "dxtrade/account_ops.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/frames.hpp"
#include "dxtrade/http_headers.hpp"
#include "dxtrade/login.hpp"
#include "dxtrade/rest_call.hpp"
#include "dxtrade/stream_reader.hpp"
#include "dxtrade/ws_connect.hpp"

namespace orvantix::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;
using core::AppState;
using core::BrokerError;

std::optional<std::string> stock_route(const AppState& state, const std::string& account_id) {
  auto account = state.default_routes.find(account_id);
  if (account == state.default_routes.end()) return std::nullopt;
  auto route = account->second.find("STOCK");
  if (route == account->second.end()) return std::nullopt;
  return route->second;
}

// Reads what the server sends after the switch request into the state, for a short window.
void read_switch_window(WsSession& session, const DxTradeClocks& clocks) {
  session.connection.set_read_timeout(clocks.switch_read_timeout);
  const auto end = Clock::now() + clocks.switch_window;
  while (Clock::now() < end) {
    WsReadResult read = session.connection.read();
    if (read.kind == WsReadKind::Close || read.kind == WsReadKind::Error) break;
    if (read.kind != WsReadKind::Text) continue;
    // The tracking id stays the one of the sync.
    for (auto& message : parse_ws_frames(read.data).messages)
      apply_ws_message(session.state, std::move(message));
  }
  session.connection.set_read_timeout(clocks.sync_read_timeout);
}

// Opens the second stream after a switch. The new session's initial burst may lack the
// short-locate lists the first one had; those carry over.
core::BrokerResult<WsSession> reopen_after_switch(WsSession first, std::string_view base_url,
                                                  const SessionCookies& cookies,
                                                  const DxTradeConnectOptions& options) {
  auto destinations = first.state.short_locate_destinations;
  auto requests = first.state.short_locate_requests;
  first.connection.close();
  auto second = ws_connect(base_url, cookies.header(), options.clocks, options.websocket);
  if (!second) return second;
  if (second->state.short_locate_destinations.empty() && !destinations.empty()) {
    core::debug_log("[connect] Merging {} saved short locate destinations from pre-switch WS",
                    destinations.size());
    second->state.short_locate_destinations = std::move(destinations);
  }
  if (second->state.short_locate_requests.empty() && !requests.empty()) {
    core::debug_log("[connect] Merging {} saved short locate requests from pre-switch WS",
                    requests.size());
    second->state.short_locate_requests = std::move(requests);
  }
  return second;
}

// Orders go out for the configured account whether or not the server switched to it, so it
// is judged as well as the current one; an account the server does not list is not paper.
core::BrokerResult<void> guard_live_accounts(const AppState& state,
                                             const std::optional<std::string>& configured) {
  if (!state.current_account)
    return std::unexpected(BrokerError::live_account_guard("unknown", std::nullopt));
  const core::Account& current = *state.current_account;
  if (current.paper_money != true)
    return std::unexpected(BrokerError::live_account_guard(current.id, current.paper_money));
  if (configured && *configured != current.id) {
    const core::Account* listed = nullptr;
    for (const auto& account : state.accounts)
      if (account.id == *configured) listed = &account;
    std::optional<bool> paper = listed ? listed->paper_money : std::nullopt;
    if (paper != true) return std::unexpected(BrokerError::live_account_guard(*configured, paper));
  }
  return {};
}

// Writes the stock route setting over the stream, or over REST when the stream write fails.
// Neither failure ends the open.
void save_stock_route(WsSession& session, const HttpAgent& agent, std::string_view base_url,
                      std::string_view csrf_token, const SessionCookies& cookies,
                      const std::string& name, const std::string& route,
                      const DxTradeClocks& clocks) {
  const std::map<std::string, std::string> settings = {{name, route}};
  auto sent = send_user_settings(session.connection, settings);
  if (sent) {
    core::debug_log("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
    std::this_thread::sleep_for(clocks.settings_pause);
    return;
  }
  core::debug_log("[connect] WS settings write failed: {} — trying REST fallback",
                  sent.error().display());
  std::string cookie_text = cookies.header();
  nlohmann::json body = {{"settings", settings}};
  HttpResult result = agent.send(
      {"PUT", rest_url(base_url, "/api/userSettings"),
       user_settings_headers(
           {.base_url = base_url, .csrf_token = csrf_token, .cookie_header = cookie_text}),
       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
       Repeat::Safe});  // writing the same setting twice leaves it as once
  if (call_failed(result)) {
    core::diag("[connect] WARNING: Could not set default stock route via REST: {}",
               failure_text(result));
    return;
  }
  core::debug_log("[connect] userSettings REST response: {}",
                  core::cut_chars(answer_text_or_empty(result), 200));
}

}  // namespace

std::string stock_route_setting(const std::string& account_id) {
  return fmt::format("DEFAULT_ORDER_ROUTE_{} {}", account_id, "STOCK");
}

bool route_setting_key(const AppState& state) {
  auto current = core::current_account_id(state);
  return current && state.user_settings.contains(stock_route_setting(*current));
}

core::BrokerResult<core::OpenedBroker> dxtrade_connect(const core::Config& config,
                                                       const DxTradeConnectOptions& options) {
  const DxTradeClocks& clocks = options.clocks;
  // One keepalive for every socket of the session, the stream's and the agent's; the agent's
  // limits are the session's clocks too.
  HttpAgentSettings http = options.http;
  http.keepalive = clocks.keepalive;
  http.request_timeout = clocks.request_limit;
  http.connect_timeout = clocks.connect_timeout;
  auto agent = std::make_unique<HttpAgent>(std::move(http));
  const std::string base_url = trim_base_url(config.broker.base_url);
  const std::optional<std::string> configured = config.account.id;
  const bool allow_live = config.account.allow_live;

  // The login carries the user name and password, and every later call the session cookie:
  // over plain http they may only go to this machine (a local gateway, our tests). Refused
  // before the credentials are even loaded.
  if (plain_http_beyond_loopback(base_url))
    return std::unexpected(BrokerError::config(fmt::format(
        "the base URL must use https: {} would send the user name and password in the clear "
        "(plain http is allowed only to localhost, 127.0.0.1 or ::1)",
        base_url)));

  auto credentials =
      options.credentials ? core::load_credentials(*options.credentials) : core::load_credentials();
  if (!credentials) return std::unexpected(credentials.error());

  SessionCookies cookies;
  auto page = fetch_start_page(*agent, base_url, cookies);
  if (!page) return std::unexpected(page.error());
  const std::string csrf_token = extract_csrf_token(*page);

  if (auto logged_in = login(*agent, base_url, *credentials, cookies); !logged_in)
    return std::unexpected(logged_in.error());

  auto session = ws_connect(base_url, cookies.header(), clocks, options.websocket);
  if (!session) return std::unexpected(session.error());

  std::optional<std::string> target =
      configured ? configured : core::current_account_id(session->state);
  if (target) {
    // The switch goes out even for the current account; only a change needs a new stream.
    const bool new_session_needed = core::current_account_id(session->state) != target;
    auto switched = switch_account_request(*agent, base_url, csrf_token, *target, cookies);
    if (!switched) return std::unexpected(switched.error());
    std::this_thread::sleep_for(clocks.switch_pause);
    read_switch_window(*session, clocks);
    if (new_session_needed) {
      auto second = reopen_after_switch(std::move(*session), base_url, cookies, options);
      if (!second) return std::unexpected(second.error());
      session = std::move(second);
    }
  }

  if (!allow_live) {
    if (auto allowed = guard_live_accounts(session->state, configured); !allowed)
      return std::unexpected(allowed.error());
  }

  AppState& state = session->state;
  const auto current = core::current_account_id(state);
  std::optional<std::string> default_route = current ? stock_route(state, *current) : std::nullopt;
  if (core::debug_enabled()) {
    std::string route_text;
    core::debug_append(route_text, default_route);
    core::diag("[connect] default_stock_route={} user_has_stock_route={}", route_text,
               route_setting_key(state));
  }

  if (!route_setting_key(state) && target) {
    const std::string route = stock_route(state, *target).value_or("SMART");
    const std::string name = stock_route_setting(*target);
    core::debug_log("[connect] USER_SETTINGS missing STOCK route — setting {}={}", name, route);
    save_stock_route(*session, *agent, base_url, csrf_token, cookies, name, route, clocks);
    if (!default_route) default_route = route;
  }

  std::stop_source stream_stop;
  StreamReaderOptions reader{.heartbeat_after = clocks.stream_read_timeout,
                             .receiver_check = clocks.stream_receiver_check,
                             .stop = stream_stop.get_token()};
  DxTradeSessionParts parts{
      .base_url = base_url,
      .csrf_token = csrf_token,
      .tracking_id = session->tracking_id,
      .order_route = default_route,
      .agent = std::move(agent),
      .cookies = cookies.snapshot(),
      .active_account = configured ? configured : current,
      .clocks = clocks,
      .stream_stop = std::move(stream_stop),
  };
  return core::OpenedBroker{
      .broker = std::make_shared<DxTradeBroker>(std::move(parts)),
      .state = std::move(session->state),
      .starter = make_stream_starter(std::move(session->connection), std::move(reader)),
  };
}

}  // namespace orvantix::dxtrade
