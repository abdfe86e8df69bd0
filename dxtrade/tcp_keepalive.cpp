// TCP keepalive and user time-out on a socket, through setsockopt.
#include "dxtrade/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvantix::dxtrade {

std::expected<void, std::string> apply_tcp_keepalive(int fd, const TcpKeepalive& keepalive) {
  struct Option {
    int level;
    int name;
    const char* text;
    int value;
  };
  // The kernel takes whole seconds of at least one for the probe clocks.
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", static_cast<int>(std::max<long>(1, keepalive.idle.count()))},
      {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", static_cast<int>(std::max<long>(1, keepalive.interval.count()))},
      {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", std::max(1, keepalive.probes)},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", static_cast<int>(keepalive.user_timeout.count())},
  };
  for (const auto& option : options) {
    if (::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) != 0) {
      return std::unexpected(fmt::format("{} refused: {}", option.text, std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace orvantix::dxtrade
