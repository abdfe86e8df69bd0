// The DXtrade stream reader: the starter the open returns and the thread that feeds events.
#pragma once

#include <chrono>

#include "core/broker.hpp"
#include "dxtrade/ws_client.hpp"

namespace orvantix::dxtrade {

// The open's StreamStarter: holds the synced connection until the event pump invokes it,
// then runs dxtrade_start_stream with the stream's read time-out.
core::StreamStarter make_stream_starter(WsConnection connection, std::chrono::milliseconds read_timeout);

// Sets the read time-out, makes the event channel and starts one reader thread that owns the
// connection and the sending end. The thread is handed back to be released, not joined.
core::BrokerResult<core::StartedStream> dxtrade_start_stream(WsConnection connection,
                                                            std::chrono::milliseconds read_timeout);

// Reads until the connection closes or breaks, or nobody receives any more: each text frame's
// messages become events in frame order, each read time-out one Heartbeat. It ends by sending
// a close frame without a code and releasing the connection and `events`, so the receiver sees
// the channel close. Nothing but that close frame (and the client's own pong answers) is sent.
// An exception inside ends it the same way, after one "[ws] stream reader failed" line; none
// leaves the thread.
void ws_reader_loop(WsConnection connection, core::EventSender events);

}  // namespace orvantix::dxtrade
