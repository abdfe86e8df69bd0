// The stream connection of a DXtrade session: connector URL, handshake headers, initial sync.
#include "dxtrade/ws_connect.hpp"

#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics.hpp"
#include "dxtrade/events.hpp"
#include "dxtrade/frames.hpp"

namespace orvantix::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string connector_url(std::string_view base_url) {
  std::string rewritten(base_url);
  replace_all(rewritten, "https://", "wss://");
  replace_all(rewritten, "http://", "ws://");
  return rewritten +
         "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
         "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
         "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
         "&sessionState=dx-new&guest-mode=false";
}

std::string user_settings_message(const std::map<std::string, std::string>& settings) {
  nlohmann::json message = {{"body", {{"settings", settings}}}, {"type", "SAVE_USER_SETTINGS"}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::BrokerResult<void> send_user_settings(WsConnection& connection,
                                            const std::map<std::string, std::string>& settings) {
  std::string message = user_settings_message(settings);
  core::debug_log("[ws] Writing user settings: {}", message);
  auto sent = connection.send_text(message);
  if (!sent) return std::unexpected(core::BrokerError::websocket(sent.error()));
  return {};
}

void apply_ws_message(core::AppState& state, WsMessage message) {
  for (auto& event : message_to_events(std::move(message)))
    core::apply_broker_event(state, std::move(event));
}

core::BrokerResult<WsSession> ws_connect(std::string_view base_url, std::string_view cookie_header,
                                         const DxTradeClocks& clocks,
                                         const WsClientSettings& transport) {
  // The web client's upgrade carries its cookies (even none) and its page's origin; the
  // client adds Host and the upgrade headers and nothing else.
  const std::vector<WsHeader> headers = {
      {"Cookie", std::string(cookie_header)},
      {"Origin", std::string(base_url)},
  };
  // The stream waits for the server without a limit of its own: only keepalive tells a dead
  // link from a quiet server.
  WsClientSettings settings = transport;
  settings.keepalive = clocks.keepalive;
  auto connected = WsConnection::connect(connector_url(base_url), headers, settings);
  if (!connected) {
    const auto& error = connected.error();
    if (error.kind == WsConnectError::Kind::BadRequest)
      return std::unexpected(
          core::BrokerError::websocket("Failed to build WS request: " + error.text));
    return std::unexpected(core::BrokerError::websocket(error.text));
  }

  WsSession session{core::new_app_state(), std::string(), std::move(*connected)};
  WsConnection& connection = session.connection;
  connection.set_read_timeout(clocks.sync_read_timeout);

  // Phase one lasts until the deadline or the first frame with accounts; phase two settles
  // for a short window after it, whatever the first deadline was.
  auto deadline = Clock::now() + clocks.sync_deadline;
  bool settling = false;
  for (;;) {
    if (Clock::now() > deadline) break;
    // No read outlasts the sync: a server may stay silent until its heartbeat, long after.
    WsReadResult read = connection.read_until(deadline);
    if (read.kind == WsReadKind::Close || read.kind == WsReadKind::Error) break;
    if (read.kind != WsReadKind::Text) continue;  // time-outs, pings, pongs, binary data

    ParsedFrame frame = parse_ws_frames(read.data);
    // Before the accounts arrive the newest id wins; afterwards only a first one is taken.
    if (frame.tracking_id && (!settling || session.tracking_id.empty()))
      session.tracking_id = std::move(*frame.tracking_id);
    bool had_accounts = false;
    for (auto& message : frame.messages) {
      had_accounts |= std::holds_alternative<msg::Accounts>(message);
      apply_ws_message(session.state, std::move(message));
    }
    if (had_accounts && !settling) {
      settling = true;
      deadline = Clock::now() + clocks.sync_settle;
    }
  }

  session.state.connected = true;
  session.state.status = "Connected";
  return session;
}

}  // namespace orvantix::dxtrade
