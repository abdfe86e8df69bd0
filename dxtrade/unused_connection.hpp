// UnusedConnection: a TCP (and TLS) connection opened ahead of a request that must go out once,
// and the ConnectionMaker that opens them with the session's one certificate store.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/tcp_keepalive.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace orvantix::dxtrade {

using LinkClock = std::chrono::steady_clock;

// Numeric addresses (IPv4 or IPv6) by host name, used instead of the system's resolver.
using HostAddresses = std::map<std::string, std::vector<std::string>, std::less<>>;

// Where a connection goes: the scheme's TLS, the host as a URL writes it (IPv6 in brackets),
// and the port.
struct LinkEndpoint {
  bool tls = false;
  std::string host;
  std::string port;

  bool operator==(const LinkEndpoint&) const = default;
};

// Why a connection could not be opened, or broke while in use.
struct LinkError {
  std::string text;  // a time-out names what did not complete, not how long was waited
  bool timed_out = false;
};

// One open connection, owned by one caller at a time; closed when destroyed.
class UnusedConnection {
 public:
  UnusedConnection(int fd, SSL* ssl);
  ~UnusedConnection();
  UnusedConnection(const UnusedConnection&) = delete;
  UnusedConnection& operator=(const UnusedConnection&) = delete;

  // False once the server closed or reset it, or sent anything of its own: the connection is
  // then no longer one that nothing has happened on. Reads only what is already there.
  bool still_unused();

  // The socket, for a poll that waits for the server to close it; never read or written.
  int fd() const { return fd_; }

  // Writes all of `bytes` by `deadline`. `wrote_any` tells whether any byte left.
  std::expected<void, LinkError> write_all(std::string_view bytes, LinkClock::time_point deadline,
                                           bool& wrote_any);
  // Up to `size` bytes by `deadline`; 0 when the server closed the connection.
  std::expected<std::size_t, LinkError> read_some(char* data, std::size_t size,
                                                  LinkClock::time_point deadline);

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Opens connections for one session: the certificate store is built once, here, and shared
// by every TLS connection it opens. Peer and host verification are always on.
class ConnectionMaker {
 public:
  // `trusted_ca_pem` replaces the system's roots when set; a host named in `host_addresses`
  // is reached at those addresses.
  ConnectionMaker(const std::optional<std::string>& trusted_ca_pem, TcpKeepalive keepalive,
                  HostAddresses host_addresses = {});
  ~ConnectionMaker();
  ConnectionMaker(const ConnectionMaker&) = delete;
  ConnectionMaker& operator=(const ConnectionMaker&) = delete;

  // TCP connect, then the TLS handshake for https, all by `deadline`; an event on `cancel_fd`
  // (when not -1) gives up early. The name lookup is bounded by the same deadline. The host's
  // addresses are tried in turn, the families alternating, each next one started 250 ms after
  // the one before while that is still pending (RFC 8305), or at once when it fails: the first
  // to connect is used, so a dead address costs that delay, not the deadline.
  std::expected<std::unique_ptr<UnusedConnection>, LinkError> open(const LinkEndpoint& endpoint,
                                                                   LinkClock::time_point deadline,
                                                                   int cancel_fd = -1) const;

 private:
  SSL_CTX* context_ = nullptr;
  std::optional<std::string> context_error_;
  TcpKeepalive keepalive_;
  HostAddresses host_addresses_;
};

// Makes the eventfd `fd` readable (nothing when it is -1): how a waiting thread is woken.
void signal_event(int fd);

}  // namespace orvantix::dxtrade
