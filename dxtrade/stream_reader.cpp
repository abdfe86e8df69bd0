// The DXtrade stream reader thread: frames to messages to events, heartbeats on silence.
#include "dxtrade/stream_reader.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "core/diagnostics.hpp"
#include "dxtrade/events.hpp"
#include "dxtrade/frames.hpp"

namespace orvantix::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// Sends every event of one frame as soon as it is translated; false once nobody listens.
bool forward_frame(std::string_view text, const core::EventSender& events) {
  // A tracking id arriving on the running stream changes nothing: the REST calls keep theirs.
  ParsedFrame frame = parse_ws_frames(text);
  // The server's lists carry no time of their own; they come in the order it sent them, so the
  // moment the frame arrived is their age.
  const auto received_at = Clock::now();
  for (auto& message : frame.messages)
    for (auto& event : message_to_events(std::move(message))) {
      core::stamp_taken_at(event, received_at);
      if (!events.send(std::move(event))) return false;
    }
  return true;
}

// Reads and forwards until the connection ends, nobody listens or the stop is asked. The wait
// for the server is cut into reads of at most `receiver_check`; only a quiet spell of the
// whole `heartbeat_after`, counted from the last thing read, is a Heartbeat.
void read_until_end(WsConnection& connection, const core::EventSender& events,
                    const StreamReaderOptions& options) {
  auto quiet_since = Clock::now();
  for (;;) {
    if (options.stop.stop_requested() || !events.receiver_alive()) return;
    const auto heartbeat_due = quiet_since + options.heartbeat_after;
    WsReadResult read =
        connection.read_until(std::min(heartbeat_due, Clock::now() + options.receiver_check));
    switch (read.kind) {
      case WsReadKind::Timeout:
        if (Clock::now() < heartbeat_due) continue;  // only time for another look
        if (!events.send(core::event::Heartbeat{})) return;
        break;
      case WsReadKind::Text:
        if (!forward_frame(read.data, events)) return;
        break;
      case WsReadKind::Binary:
      case WsReadKind::Ping:  // answered by the client itself
      case WsReadKind::Pong: break;
      case WsReadKind::Close:
      case WsReadKind::Error: return;
    }
    quiet_since = Clock::now();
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

void ws_reader_loop(WsConnection connection, core::EventSender events,
                    StreamReaderOptions options) {
  // An exception (no memory, say) must not end the program from a detached thread: the
  // stream ends as it does when the connection is lost.
  try {
    read_until_end(connection, events, options);
  } catch (const std::exception& error) {
    report_failure(error.what());
  } catch (...) {
    report_failure("unknown exception");
  }
  // Everything the thread holds goes before the receiver hears the stream end: once it has,
  // the session may end and the process exit while this detached thread still runs, and
  // whatever it still held then (its connection, with the socket, io_context and resolver
  // thread, and OpenSSL's state for this thread, such as its error queue) would outlive the
  // program's own clean-up.
  {
    WsConnection ending = std::move(connection);
    ending.close();
  }
  OPENSSL_thread_stop();
  events.release();
}

core::BrokerResult<core::StartedStream> dxtrade_start_stream(WsConnection connection,
                                                             StreamReaderOptions options) {
  connection.set_read_timeout(options.heartbeat_after);
  try {
    auto [sender, receiver] = core::make_channel<core::BrokerEvent>();
    // Owns the connection and the sender; ends when the connection closes, the receiver goes
    // or the stop is asked.
    std::thread reader(ws_reader_loop, std::move(connection), std::move(sender),
                       std::move(options));
    return core::StartedStream{std::move(receiver), std::move(reader)};
  } catch (const std::exception& error) {
    // No thread (std::system_error) or no memory: the event pump ends without a stream.
    return std::unexpected(core::BrokerError::io(error.what()));
  }
}

core::StreamStarter make_stream_starter(WsConnection connection, StreamReaderOptions options) {
  return core::StreamStarter(
      [connection = std::move(connection), options = std::move(options)]() mutable {
        return dxtrade_start_stream(std::move(connection), std::move(options));
      });
}

}  // namespace orvantix::dxtrade
