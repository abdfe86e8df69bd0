// ws_connect: one DXtrade stream connection with its initial sync, and apply_ws_message.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/broker_error.hpp"
#include "dxtrade/clocks.hpp"
#include "dxtrade/messages.hpp"
#include "dxtrade/ws_client.hpp"

namespace orvantix::dxtrade {

// What an initial sync leaves: the state it read, the session's tracking id (empty when the
// server sent none) and the open connection, whose read time-out is the sync's.
struct WsSession {
  core::AppState state;
  std::string tracking_id;
  WsConnection connection;
};

// The connector URL of a base URL (without trailing "/"): the scheme turned into ws/wss and
// the Atmosphere query with the tracking id "0".
std::string connector_url(std::string_view base_url);

// Opens the stream with the session cookies and reads the burst the server sends after the
// upgrade into a fresh state: until `sync_deadline`, or `sync_settle` after the first frame
// that carried an accounts message, or a close or read error (which end the sync early but
// not in failure); no read waits past the sync's end, whatever the read time-out. The state
// comes back connected with status "Connected". Fails only while connecting, with
// BrokerError::WebSocket ("Failed to build WS request: ..." when no request could be formed).
// The socket carries the TCP keepalive of `clocks`, whatever `transport` says.
// Sends nothing after the handshake; writes no diagnostic line.
core::BrokerResult<WsSession> ws_connect(std::string_view base_url, std::string_view cookie_header,
                                         const DxTradeClocks& clocks = {},
                                         const WsClientSettings& transport = {});

// The settings message: {"body":{"settings":{...}},"type":"SAVE_USER_SETTINGS"}, compact,
// keys in byte order, without the length prefix the server puts before its own messages.
std::string user_settings_message(const std::map<std::string, std::string>& settings);

// Writes the settings message as one text message and flushes it; BrokerError::WebSocket with
// the client's text when that fails. Announced by a "[ws]" line under the debug switch.
core::BrokerResult<void> send_user_settings(WsConnection& connection,
                                            const std::map<std::string, std::string>& settings);

// Applies the events of one decoded message to `state`, in order.
void apply_ws_message(core::AppState& state, WsMessage message);

}  // namespace orvantix::dxtrade
