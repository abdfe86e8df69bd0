// TCP keepalive and the user time-out on one socket.
#include "dxtrade/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace orvantix::dxtrade {

namespace {

// Passes `value` to setsockopt only when it fits the int the kernel takes: 25'000 passes, while
// 3'000'000'000 is refused as out of range before any call. Either error text carries the label.
std::expected<void, std::string> set_option(int fd, int level, int name, const char* label,
                                            long long value) {
  // The kernel takes an int; a value beyond one would wrap into something else entirely.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::unexpected(fmt::format("cannot set {} to {}: out of range", label, value));
  const int option = static_cast<int>(value);
  if (::setsockopt(fd, level, name, &option, sizeof option) != 0) {
    // Copied at once, because fmt::format and strerror both run before errno is used and either
    // may change it.
    const int error = errno;
    return std::unexpected(
        fmt::format("cannot set {} to {}: {}", label, value, std::strerror(error)));
  }
  return {};
}

}  // namespace

// SO_KEEPALIVE goes first, then the TCP options in table order. The first refusal is returned as
// set_option wrote it, and the options after it are not tried. Idle and interval go in as seconds
// (10, 5) and the user time-out as milliseconds (25000).
std::expected<void, std::string> apply_tcp_keepalive(int fd, const TcpKeepalive& keepalive) {
  struct Option {
    int level;
    int name;
    const char* label;
    long long value;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", keepalive.idle.count()},
      {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", keepalive.interval.count()},
      {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", keepalive.probes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", keepalive.user_timeout.count()},
  };
  for (const Option& option : options) {
    if (auto set = set_option(fd, option.level, option.name, option.label, option.value); !set)
      return set;
  }
  return {};
}

}  // namespace orvantix::dxtrade
