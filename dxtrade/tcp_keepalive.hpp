// TcpKeepalive: how a socket to the DXtrade server notices a link that stopped carrying packets.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace orvantix::dxtrade {

// A dropped Wi-Fi, VPN or NAT entry sends no reset: without these a connection waits on it for
// ever, or for the kernel's two hours. An idle connection is probed after `idle`, then every
// `interval`; one whose data or probes stay unacknowledged for `user_timeout` is ended. With
// these values a dead link ends a connection within about 25 seconds, idle or not.
struct TcpKeepalive {
  std::chrono::seconds idle{10};
  std::chrono::seconds interval{5};
  int probes = 3;  // used only where the system has no user time-out
  std::chrono::milliseconds user_timeout{25'000};
};

// Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_USER_TIMEOUT on the
// socket `fd`. Fails with the name of the first option the system refused and its reason.
std::expected<void, std::string> apply_tcp_keepalive(int fd, const TcpKeepalive& keepalive);

}  // namespace orvantix::dxtrade
