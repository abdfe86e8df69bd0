// Every clock of the DXtrade open, stream and order calls, with the values the service expects by
// default.
#pragma once

#include <chrono>

#include "dxtrade/tcp_keepalive.hpp"

namespace orvantix::dxtrade {

// Tests shrink these; nothing else changes them.
struct DxTradeClocks {
  // Initial sync of a new stream connection.
  std::chrono::milliseconds sync_read_timeout{15'000};  // also the read time-out the open leaves
  std::chrono::milliseconds sync_deadline{12'000};
  std::chrono::milliseconds sync_settle{3'000};  // after the first frame with an accounts message
  // The account switch of the open.
  std::chrono::milliseconds switch_pause{2'000};
  std::chrono::milliseconds switch_window{2'000};
  std::chrono::milliseconds switch_read_timeout{500};
  // After the user-settings message went out on the stream.
  std::chrono::milliseconds settings_pause{500};
  // The stream reader: each expiry is one Heartbeat.
  std::chrono::milliseconds stream_read_timeout{5'000};
  // Whole-request limits of an order's two calls, connect included, so an order goes out
  // within seconds of the key or not at all. A pre-check without an answer by its limit stops
  // the order unsent; an order without an answer by its own may have been placed.
  std::chrono::milliseconds precheck_limit{3'000};
  std::chrono::milliseconds order_limit{10'000};
  // The order's own connect (TCP and TLS), needed only when no ready connection could be
  // taken: with the pre-check's limit, no order leaves the program more than about 5 s after
  // its key; an order whose connect takes longer was not sent.
  std::chrono::milliseconds order_connect_limit{2'000};
  // The whole-request limit of every other REST call (start page, login, look-ups, lists,
  // cancels, closes, locates, switches), connect included: what a trader can wait for.
  std::chrono::milliseconds request_limit{15'000};
  // Each HTTP connection attempt; a call's own limit cuts it shorter.
  std::chrono::milliseconds connect_timeout{30'000};
  // The longest the stream reader waits before it looks again whether anyone still receives
  // its events and whether the session was disconnected.
  std::chrono::milliseconds stream_receiver_check{1'000};
  // The TCP keepalive of the session's sockets.
  TcpKeepalive keepalive;
};

}  // namespace orvantix::dxtrade
