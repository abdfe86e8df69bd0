// Every clock of the DXtrade open and stream, with the values the service expects by default.
#pragma once

#include <chrono>

namespace orvantix::dxtrade {

// How the kernel finds out that a DXtrade socket's link has died (a dropped Wi-Fi, VPN or NAT
// entry): nothing arrives and nothing fails, so without these a stream looks live for ever.
// After `idle` without a segment from the server the kernel probes every `interval`; a socket
// whose probes, or whose data, have gone unanswered for `user_timeout` is ended with
// ETIMEDOUT. On Linux the user time-out then decides rather than the probe count, which
// counts only where it is unset: either way 10 + 3 x 5 = 25 s for a quiet socket, and 25 s
// after a send that is never acknowledged. These are the Interactive Brokers socket's too.
struct TcpKeepalive {
  std::chrono::seconds idle{10};
  std::chrono::seconds interval{5};
  int probes = 3;
  std::chrono::milliseconds user_timeout{25'000};
};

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
  // The longest the stream reader waits before it looks again whether anyone still receives
  // its events and whether the session was disconnected.
  std::chrono::milliseconds stream_receiver_check{1'000};
  // The TCP keepalive of the session's sockets.
  TcpKeepalive keepalive;
};

}  // namespace orvantix::dxtrade
