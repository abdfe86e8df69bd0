// dxtrade_connect: the DXtrade back-end open, from the start page to the stream starter.
#pragma once

#include <string>

#include "core/app_state.hpp"
#include "core/broker.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "dxtrade/clocks.hpp"
#include "dxtrade/http_agent.hpp"
#include "dxtrade/ws_client.hpp"

namespace orvantix::dxtrade {

// What the open runs with besides the Config. The defaults are the real service's; tests
// shrink the clocks, trust their own CA and bring their own credential store.
struct DxTradeConnectOptions {
  DxTradeClocks clocks;
  HttpAgentSettings http;
  WsClientSettings websocket;
  core::CredentialStore* credentials = nullptr;  // the platform's store when null
};

// Logs in the way the web client does, opens the stream with its initial sync, moves the
// server to the configured account (opening a second stream when the account had to change),
// refuses a live account unless allowed, makes sure a default stock route is set, and returns
// the broker, the synced state and the starter that holds the stream. A base URL with plain
// http to a host other than a loopback one fails at once with BrokerError::Config ("the base
// URL must use https: ..."), before anything is loaded or sent. Any failure drops
// everything built so far. Blocks for the whole open. No diagnostic line carries the user
// name, the password, the CSRF token or a cookie. The broker's disconnect ends the stream the
// starter started, and the stream's socket carries the keepalive of the clocks.
//
// Unless `allow_live`, both the account the server reports as current and the configured
// account (which orders are sent for, whether or not the server switched to it) must be paper
// accounts; a configured account that the server does not list counts as live.
core::BrokerResult<core::OpenedBroker> dxtrade_connect(const core::Config& config,
                                                       const DxTradeConnectOptions& options = {});

// "DEFAULT_ORDER_ROUTE_{account} STOCK": the user setting that holds an account's stock route.
std::string stock_route_setting(const std::string& account_id);

// True when the state has a current account whose user settings name its stock route (the
// value does not matter).
bool route_setting_key(const core::AppState& state);

}  // namespace orvantix::dxtrade
