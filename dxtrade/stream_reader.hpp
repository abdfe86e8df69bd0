// The DXtrade stream reader: the starter the open returns and the thread that feeds events.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/broker.hpp"
#include "dxtrade/ws_client.hpp"

namespace orvantix::dxtrade {

// What the reader runs with besides its connection and the sending end.
struct StreamReaderOptions {
  // Quiet this long (no message, no control frame) gives one Heartbeat; also the socket's read
  // time-out from the start on.
  std::chrono::milliseconds heartbeat_after{5'000};
  // The longest one wait for the server lasts before the reader looks again whether anyone
  // still receives its events and whether `stop` was asked. A server whose frames carry no
  // message (heartbeat padding) would otherwise keep it reading for ever once nobody listens.
  std::chrono::milliseconds receiver_check{1'000};
  // Asked by the session's disconnect.
  std::stop_token stop;
};

// The open's StreamStarter: holds the synced connection until the event pump invokes it,
// then runs dxtrade_start_stream.
core::StreamStarter make_stream_starter(WsConnection connection, StreamReaderOptions options);

// Sets the read time-out, makes the event channel and starts one reader thread that owns the
// connection and the sending end. The thread is handed back to be released, not joined.
core::BrokerResult<core::StartedStream> dxtrade_start_stream(WsConnection connection,
                                                             StreamReaderOptions options);

// Reads until the connection closes or breaks, nobody receives any more, or the stop is asked:
// each text frame's messages become events in frame order, each quiet `heartbeat_after` one
// Heartbeat. The receiver's end and the stop are seen within `receiver_check` of them (or of
// the frame in hand), without sending. It ends by sending a close frame without a code and
// releasing the connection, and with it everything the connection holds (socket, resolver
// thread), and `events`, so the receiver sees the channel close. Nothing but that close frame
// (and the client's own pong answers) is sent. An exception inside ends it the same way, after
// one "[ws] stream reader failed" line; none leaves the thread.
void ws_reader_loop(WsConnection connection, core::EventSender events, StreamReaderOptions options);

}  // namespace orvantix::dxtrade
