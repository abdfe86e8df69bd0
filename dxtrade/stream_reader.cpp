// The DXtrade stream reader thread: frames to messages to events, heartbeats on silence.
#include "dxtrade/stream_reader.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "core/diagnostics.hpp"
#include "dxtrade/events.hpp"
#include "dxtrade/frames.hpp"

namespace orvantix::dxtrade {

namespace {

// Sends every event of one frame as soon as it is translated; false once nobody listens.
bool forward_frame(std::string_view text, const core::EventSender& events) {
  // A tracking id arriving on the running stream changes nothing: the REST calls keep theirs.
  ParsedFrame frame = parse_ws_frames(text);
  for (auto& message : frame.messages)
    for (auto& event : message_to_events(std::move(message)))
      if (!events.send(std::move(event))) return false;
  return true;
}

// Reads and forwards until the connection ends or nobody listens.
void read_until_end(WsConnection& connection, const core::EventSender& events) {
  for (bool reading = true; reading;) {
    WsReadResult read = connection.read();
    switch (read.kind) {
      case WsReadKind::Text:
        reading = forward_frame(read.data, events);
        break;
      case WsReadKind::Timeout:
        reading = events.send(core::event::Heartbeat{});
        break;
      case WsReadKind::Binary:
      case WsReadKind::Ping:  // answered by the client itself
      case WsReadKind::Pong:
        break;
      case WsReadKind::Close:
      case WsReadKind::Error:
        reading = false;
        break;
    }
  }
}

// The one line of a reader that failed; nothing may leave the thread, not even from here.
void report_failure(const char* what) noexcept {
  try {
    core::diag("[ws] stream reader failed: {}; ending the stream", what);
  } catch (...) {
  }
}

}  // namespace

void ws_reader_loop(WsConnection connection, core::EventSender events) {
  // An exception (no memory, say) must not end the program from a detached thread: the
  // stream ends as it does when the connection is lost.
  try {
    read_until_end(connection, events);
  } catch (const std::exception& error) {
    report_failure(error.what());
  } catch (...) {
    report_failure("unknown exception");
  }
  connection.close();
  events.release();
}

core::BrokerResult<core::StartedStream> dxtrade_start_stream(WsConnection connection,
                                                            std::chrono::milliseconds read_timeout) {
  connection.set_read_timeout(read_timeout);
  try {
    auto [sender, receiver] = core::make_channel<core::BrokerEvent>();
    // Owns the connection and the sender; ends when the connection closes or the receiver goes.
    std::thread reader(ws_reader_loop, std::move(connection), std::move(sender));
    return core::StartedStream{std::move(receiver), std::move(reader)};
  } catch (const std::exception& error) {
    // No thread (std::system_error) or no memory: the event pump ends without a stream.
    return std::unexpected(core::BrokerError::io(error.what()));
  }
}

core::StreamStarter make_stream_starter(WsConnection connection, std::chrono::milliseconds read_timeout) {
  return core::StreamStarter([connection = std::move(connection), read_timeout]() mutable {
    return dxtrade_start_stream(std::move(connection), read_timeout);
  });
}

}  // namespace orvantix::dxtrade
