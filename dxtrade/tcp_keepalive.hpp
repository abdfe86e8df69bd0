// TcpKeepalive: how a socket to the DXtrade server notices a link that stopped carrying packets.
#pragma once

#include <chrono>
#include <expected>
#include <string>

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

// Switches keepalive on for the connected or connecting TCP socket `fd` with the idle time,
// probe interval and probe count of `keepalive`, and sets its user time-out. The error names
// the option the kernel refused and why (a value out of its range, a socket that is not TCP);
// the options set before it stay set.
std::expected<void, std::string> apply_tcp_keepalive(int fd, const TcpKeepalive& keepalive);

}  // namespace orvantix::dxtrade
