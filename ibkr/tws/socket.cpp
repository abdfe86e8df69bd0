// The TCP socket to TWS / IB Gateway: address parsing, a connect bounded by a deadline, socket
// options.
#include "ibkr/tws/socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ibkr/tws/errors.hpp"

namespace orvantix::ibkr::tws {

namespace {

struct Address {
  std::string host;
  std::string port;
};

std::optional<Address> parse_address(std::string_view text) {
  // Splitting at the last colon keeps an IPv6 host whole. "[::1]:4001" gives host "[::1]", which
  // the bracket step turns into "::1".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int number = 0;
  // The end check rejects trailing text such as "4001x", and the range check rejects "0" and
  // "65536".
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || error != std::errc{} || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return std::nullopt;
  }
  return Address{host, port};
}

}  // namespace

ClientResult<int> open_socket(std::string_view address, Deadline deadline,
                              std::chrono::milliseconds timeout) {
  auto parsed = parse_address(address);
  if (!parsed) {
    return std::unexpected(
        make_error(ClientError::Kind::Connect,
                   fmt::format("invalid gateway address \"{}\" (expected host:port)", address)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already checked to be numeric, so no service-name lookup is made.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(parsed->host.c_str(), parsed->port.c_str(), &hints, &found);
      error != 0) {
    return std::unexpected(
        make_error(ClientError::Kind::Connect,
                   fmt::format("cannot resolve \"{}\": {}", parsed->host, ::gai_strerror(error))));
  }
  // Keeps the failure of the last address tried; that text becomes the error.
  std::string last = "no address found";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of programs this process later execs.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + errno_text(errno);
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
          // The timeout is recomputed from the deadline on each retry after a signal. The one
          // deadline covers every address tried.
          ready = ::poll(&p, 1, poll_timeout(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          error = ETIMEDOUT;
        } else {
          // poll can report writability on failure as well, so SO_ERROR gives the connect's own
          // result.
          socklen_t length = sizeof error;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
      }
    }
    if (error == 0) {
      ::fcntl(fd, F_SETFL, flags);
      ::freeaddrinfo(found);
      return fd;
    }
    ::close(fd);
    if (error == ECONNREFUSED) {
      // Callers look for these words, including the capital in "Connection refused".
      last = fmt::format("Connection refused by {}", address);
    } else if (error == ETIMEDOUT) {
      last = fmt::format("no answer from {} within {} ms", address, millis(timeout));
    } else if (error == ECONNRESET) {
      last = fmt::format("connection reset by {}", address);
    } else {
      last = fmt::format("cannot connect to {}: {}", address, errno_text(error));
    }
  }
  ::freeaddrinfo(found);
  return std::unexpected(make_error(ClientError::Kind::Connect, last));
}

void set_connection_options(int fd, const ClientSettings& settings) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // The reader waits for TWS without a time limit; without these a half-open connection
  // would look live for ever.
  int idle = static_cast<int>(settings.keepalive_idle.count());
  int interval = static_cast<int>(settings.keepalive_interval.count());
  int probes = settings.keepalive_probes;
  // The limit for unacknowledged sends matches the time keepalive takes to give up. With
  // keepalive_idle 60 s, keepalive_interval 10 s and 6 probes: 60 + 60 = 120 s, which is 120000
  // ms.
  auto unanswered = std::chrono::duration_cast<std::chrono::milliseconds>(
      settings.keepalive_idle + settings.keepalive_interval * probes);
  unsigned int user_timeout = static_cast<unsigned int>(unanswered.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  auto send_limit = std::chrono::duration_cast<std::chrono::microseconds>(settings.request_timeout);
  // A 2500 ms request limit becomes 2500000 µs, giving {2, 500000}.
  timeval limit{static_cast<time_t>(send_limit.count() / 1000000),
                static_cast<suseconds_t>(send_limit.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace orvantix::ibkr::tws
