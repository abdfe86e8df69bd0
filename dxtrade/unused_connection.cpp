// Connections opened ahead of their request: non-blocking sockets, OpenSSL, deadlines by poll.
#include "dxtrade/unused_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace orvantix::dxtrade {
namespace {

enum class Wait { Ready, TimedOut, Cancelled, Failed };

// Waits for `events` on `fd` until `deadline`, or until `cancel_fd` becomes readable.
Wait wait_for(int fd, short events, LinkClock::time_point deadline, int cancel_fd = -1) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LinkClock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int count =
        poll(fds, cancel_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (count < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (count == 0) continue;
    if (cancel_fd >= 0 && fds[1].revents != 0) return Wait::Cancelled;
    return Wait::Ready;
  }
}

std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? "unknown TLS error" : text;
}

std::string bare_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool is_address_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A time-out says only what did not complete: the wait that ran out is the caller's, which
// knows how long its whole call has waited.
LinkError wait_error(Wait wait, std::string_view what) {
  switch (wait) {
    case Wait::TimedOut: return {fmt::format("{} did not complete", what), true};
    case Wait::Cancelled: return {fmt::format("{} given up", what)};
    default: return {fmt::format("{} failed: {}", what, std::strerror(errno))};
  }
}

// One address of the host, as connect(2) takes it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

void append_addresses(const addrinfo* found, std::vector<Address>& addresses) {
  for (; found != nullptr; found = found->ai_next) {
    Address address;
    std::memcpy(&address.storage, found->ai_addr,
                std::min<std::size_t>(found->ai_addrlen, sizeof address.storage));
    address.length = static_cast<socklen_t>(found->ai_addrlen);
    address.family = found->ai_family;
    addresses.push_back(address);
  }
}

// The state of one lookup by name, shared by the call that waits for it and the thread that
// runs it: getaddrinfo cannot be interrupted, so a call that stops waiting leaves the thread
// to finish by itself (the system resolver's own time-outs end it). The thread holds nothing
// but this state, never a socket or a TLS object.
struct NameLookup {
  NameLookup() : done_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~NameLookup() {
    if (done_fd >= 0) close(done_fd);
  }
  const int done_fd;  // readable once the lookup ended
  std::mutex mutex;
  int code = 0;                    // guarded by mutex
  std::vector<Address> addresses;  // guarded by mutex
};

std::expected<std::vector<Address>, LinkError> look_up_numeric(const std::string& address,
                                                               const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (int code = getaddrinfo(address.c_str(), port.c_str(), &hints, &found); code != 0) {
    return std::unexpected(
        LinkError{fmt::format("cannot resolve {}: {}", address, gai_strerror(code))});
  }
  std::vector<Address> addresses;
  append_addresses(found, addresses);
  freeaddrinfo(found);
  return addresses;
}

// The addresses of `host`: numeric ones at once, a name by the system's resolver within
// `deadline` (an event on `cancel_fd` gives up early).
std::expected<std::vector<Address>, LinkError> resolve(const std::string& host,
                                                       const std::string& port,
                                                       LinkClock::time_point deadline,
                                                       int cancel_fd) {
  if (is_address_literal(host)) return look_up_numeric(host, port);
  auto lookup = std::make_shared<NameLookup>();
  if (lookup->done_fd < 0)
    return std::unexpected(LinkError{fmt::format("eventfd failed: {}", std::strerror(errno))});
  try {
    // Ends when getaddrinfo returns; owns only `lookup` (see NameLookup).
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* found = nullptr;
      const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      {
        std::lock_guard lock(lookup->mutex);
        lookup->code = code;
        if (code == 0) append_addresses(found, lookup->addresses);
      }
      if (code == 0) freeaddrinfo(found);
      signal_event(lookup->done_fd);
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(LinkError{fmt::format("cannot resolve {}: {}", host, error.what())});
  }
  Wait wait = wait_for(lookup->done_fd, POLLIN, deadline, cancel_fd);
  if (wait != Wait::Ready) return std::unexpected(wait_error(wait, "the name lookup"));
  std::lock_guard lock(lookup->mutex);
  if (lookup->code != 0) {
    return std::unexpected(
        LinkError{fmt::format("cannot resolve {}: {}", host, gai_strerror(lookup->code))});
  }
  if (lookup->addresses.empty())
    return std::unexpected(LinkError{fmt::format("cannot resolve {}: no address", host)});
  return std::move(lookup->addresses);
}

// The order in which connects start: the families taking turns, the first address's family
// first, each family in the resolver's order (RFC 8305, section 4).
std::vector<Address> interleaved(std::vector<Address> addresses) {
  if (addresses.empty()) return addresses;
  const int first_family = addresses.front().family;
  std::vector<Address> first, other, ordered;
  for (auto& address : addresses)
    (address.family == first_family ? first : other).push_back(address);
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < other.size()) ordered.push_back(other[i]);
  }
  return ordered;
}

// How long a connect may stay pending before the next address is tried beside it: RFC 8305's
// recommended Connection Attempt Delay. A dead first address costs this, not the whole call.
constexpr std::chrono::milliseconds kAttemptDelay{250};

// The first TCP connect of `addresses` that completes by `deadline`, the next one started
// while earlier ones are pending after kAttemptDelay, or at once when one fails; the others
// are closed. An event on `cancel_fd` gives up.
std::expected<int, LinkError> connect_first(const std::vector<Address>& addresses,
                                            LinkClock::time_point deadline, int cancel_fd,
                                            const TcpKeepalive& keepalive) {
  std::vector<int> pending;
  auto close_pending = [&](int except = -1) {
    for (int fd : pending)
      if (fd != except) close(fd);
    pending.clear();
  };
  LinkError last{"no address"};
  std::size_t next = 0;
  LinkClock::time_point next_start = LinkClock::now();
  for (;;) {
    // Start the next attempt when it is due, or when nothing else is pending.
    while (next < addresses.size() && (pending.empty() || LinkClock::now() >= next_start)) {
      const Address& address = addresses[next++];
      int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        last = {fmt::format("socket failed: {}", std::strerror(errno))};
        continue;
      }
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      (void)apply_tcp_keepalive(fd, keepalive);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 &&
          errno != EINPROGRESS) {
        last = {fmt::format("connect failed: {}", std::strerror(errno))};
        close(fd);
        continue;
      }
      pending.push_back(fd);
      next_start = LinkClock::now() + kAttemptDelay;
    }
    if (pending.empty()) return std::unexpected(last);

    const auto until = next < addresses.size() ? std::min(deadline, next_start) : deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - LinkClock::now());
    std::vector<pollfd> fds;
    for (int fd : pending) fds.push_back({fd, POLLOUT, 0});
    if (cancel_fd >= 0) fds.push_back({cancel_fd, POLLIN, 0});
    int count = poll(fds.data(), fds.size(),
                     static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    if (count < 0 && errno != EINTR) {
      last = {fmt::format("connect failed: {}", std::strerror(errno))};
      close_pending();
      return std::unexpected(last);
    }
    if (cancel_fd >= 0 && fds.back().revents != 0) {
      close_pending();
      return std::unexpected(wait_error(Wait::Cancelled, "connect"));
    }
    std::vector<int> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (count <= 0 || fds[i].revents == 0) {
        still.push_back(pending[i]);
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(pending[i], SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) {
        const int won = pending[i];
        close_pending(won);  // the attempts before it and after it alike
        return won;
      }
      last = {fmt::format("connect failed: {}", std::strerror(error))};
      close(pending[i]);
      next_start = LinkClock::now();  // a failed attempt makes way for the next at once
    }
    pending = std::move(still);
    if (LinkClock::now() >= deadline) {
      close_pending();
      return std::unexpected(wait_error(Wait::TimedOut, "connect"));
    }
  }
}

// OpenSSL reads a certificate's extensions the first time it checks a chain against it and
// keeps them in the certificate behind a lock-free flag. The store's roots are shared by every
// handshake of the session, and two may run at once (the ready connection's and a call's own),
// so each root the store holds is read here, before any handshake starts, and those
// handshakes only read them. ThreadSanitizer cannot see the flag's ordering inside the
// uninstrumented library, so leaving it to the handshakes shows as a race wherever two meet.
// (A root that a directory lookup adds later, when there is no bundle file, is still read by
// its first handshake; OpenSSL's own ordering covers it.)
void read_root_extensions(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      X509_check_purpose(root, -1, 0);
  }
  // A root with extensions OpenSSL cannot read leaves an error behind; its handshakes will
  // say so themselves, and a later failure's text must not carry this one.
  ERR_clear_error();
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the server
// has closed and reset (as one does that answers before reading a large body), and the default
// action of SIGPIPE ends the program. This BIO is that one with its write made by send(2) with
// MSG_NOSIGNAL, so such a write fails with EPIPE as any other broken connection does.
int write_without_signal(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  errno = 0;
  const ssize_t sent = send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

const BIO_METHOD* socket_without_signal() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, &write_without_signal);
    BIO_meth_set_read(made, BIO_meth_get_read(socket));
    BIO_meth_set_puts(made, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(made, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
    return made;
  }();
  return method;
}

}  // namespace

// ---- UnusedConnection ---------------------------------------------------------------------------

UnusedConnection::UnusedConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

UnusedConnection::~UnusedConnection() {
  // No close_notify: the connection ends with its socket, as libcurl's one-request ones did.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

bool UnusedConnection::still_unused() {
  pollfd fds{fd_, POLLIN, 0};
  if (poll(&fds, 1, 0) < 0) return false;
  if ((fds.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if ((fds.revents & POLLIN) == 0) return true;
  if (ssl_ == nullptr) {
    char byte = 0;
    ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // A TLS 1.3 server sends its session tickets after the handshake; reading takes them in.
  // Whatever else is there (an answer of its own, an alert, the end) means the server is done
  // with this connection.
  char byte = 0;
  ERR_clear_error();
  int got = SSL_read(ssl_, &byte, 1);
  return got <= 0 && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ;
}

std::expected<void, LinkError> UnusedConnection::write_all(std::string_view bytes,
                                                           LinkClock::time_point deadline,
                                                           bool& wrote_any) {
  while (!bytes.empty()) {
    short wait_events = POLLOUT;
    if (ssl_ == nullptr) {
      ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        wrote_any = true;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return std::unexpected(LinkError{fmt::format("sending failed: {}", std::strerror(errno))});
      }
    } else {
      ERR_clear_error();
      // Any attempt may hand bytes to the socket before it fails.
      wrote_any = true;
      int sent = SSL_write(ssl_, bytes.data(),
                           static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      int error = SSL_get_error(ssl_, sent);
      if (error == SSL_ERROR_WANT_READ) {
        wait_events = POLLIN;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        return std::unexpected(LinkError{fmt::format("sending failed: {}", openssl_errors())});
      }
    }
    Wait wait = wait_for(fd_, wait_events, deadline);
    if (wait != Wait::Ready) return std::unexpected(wait_error(wait, "sending"));
  }
  return {};
}

std::expected<std::size_t, LinkError> UnusedConnection::read_some(char* data, std::size_t size,
                                                                  LinkClock::time_point deadline) {
  for (;;) {
    short wait_events = POLLIN;
    if (ssl_ == nullptr) {
      ssize_t got = recv(fd_, data, size, MSG_DONTWAIT);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return std::unexpected(
            LinkError{fmt::format("receiving failed: {}", std::strerror(errno))});
      }
    } else {
      ERR_clear_error();
      int got = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (got > 0) return static_cast<std::size_t>(got);
      int error = SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_WRITE) {
        wait_events = POLLOUT;
      } else if (error == SSL_ERROR_SYSCALL && errno == 0) {
        return 0;
      } else if (error != SSL_ERROR_WANT_READ) {
        std::string detail = error == SSL_ERROR_SYSCALL ? std::strerror(errno) : openssl_errors();
        return std::unexpected(LinkError{fmt::format("receiving failed: {}", detail)});
      }
    }
    Wait wait = wait_for(fd_, wait_events, deadline);
    if (wait != Wait::Ready) return std::unexpected(wait_error(wait, "the answer"));
  }
}

// ---- ConnectionMaker ----------------------------------------------------------------------------

ConnectionMaker::ConnectionMaker(const std::optional<std::string>& trusted_ca_pem,
                                 TcpKeepalive keepalive, HostAddresses host_addresses)
    : keepalive_(keepalive), host_addresses_(std::move(host_addresses)) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    context_error_ = "cannot create a TLS context: " + openssl_errors();
    return;
  }
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  // A server that drops the connection without close_notify ends the answer as a close does.
  SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  X509_STORE* store = SSL_CTX_get_cert_store(context_);
  if (!trusted_ca_pem) {
    if (SSL_CTX_set_default_verify_paths(context_) != 1)
      context_error_ = "cannot load the system's roots: " + openssl_errors();
    read_root_extensions(store);
    return;
  }
  BIO* pem = BIO_new_mem_buf(trusted_ca_pem->data(), static_cast<int>(trusted_ca_pem->size()));
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, certificate) == 1;
    X509_free(certificate);
  }
  BIO_free(pem);
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) context_error_ = "the trusted certificates hold no certificate";
  read_root_extensions(store);
}

ConnectionMaker::~ConnectionMaker() {
  if (context_ != nullptr) SSL_CTX_free(context_);
}

std::expected<std::unique_ptr<UnusedConnection>, LinkError> ConnectionMaker::open(
    const LinkEndpoint& endpoint, LinkClock::time_point deadline, int cancel_fd) const {
  const std::string host = bare_host(endpoint.host);
  std::expected<std::vector<Address>, LinkError> addresses = std::vector<Address>{};
  if (auto fixed = host_addresses_.find(host); fixed != host_addresses_.end()) {
    for (const auto& address : fixed->second) {
      auto found = look_up_numeric(address, endpoint.port);
      if (!found) return std::unexpected(found.error());
      addresses->insert(addresses->end(), found->begin(), found->end());
    }
  } else {
    addresses = resolve(host, endpoint.port, deadline, cancel_fd);
    if (!addresses) return std::unexpected(addresses.error());
  }
  auto fd = connect_first(interleaved(std::move(*addresses)), deadline, cancel_fd, keepalive_);
  if (!fd) return std::unexpected(fd.error());
  if (!endpoint.tls) return std::make_unique<UnusedConnection>(*fd, nullptr);

  if (context_error_) {
    close(*fd);
    return std::unexpected(LinkError{*context_error_});
  }
  SSL* ssl = SSL_new(context_);
  auto connection = std::make_unique<UnusedConnection>(*fd, ssl);
  if (ssl == nullptr)
    return std::unexpected(LinkError{"cannot create a TLS connection: " + openssl_errors()});
  BIO* socket = socket_without_signal() ? BIO_new(socket_without_signal()) : nullptr;
  if (socket == nullptr)
    return std::unexpected(LinkError{"cannot create a TLS connection: " + openssl_errors()});
  BIO_set_fd(socket, *fd, BIO_NOCLOSE);  // the connection closes its socket itself
  SSL_set_bio(ssl, socket, socket);
  static constexpr unsigned char kHttp11[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, kHttp11, sizeof kHttp11 - 1);
  if (is_address_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    // As libcurl matches names: a wildcard stands for a whole label ("*.example"), never part
    // of one ("tr*.example"), so both transports accept the same certificates.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  for (;;) {
    ERR_clear_error();
    int done = SSL_connect(ssl);
    if (done == 1) return connection;
    int error = SSL_get_error(ssl, done);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      long verified = SSL_get_verify_result(ssl);
      std::string detail =
          verified != X509_V_OK ? X509_verify_cert_error_string(verified) : openssl_errors();
      return std::unexpected(LinkError{fmt::format("TLS handshake failed: {}", detail)});
    }
    Wait wait = wait_for(*fd, events, deadline, cancel_fd);
    if (wait != Wait::Ready) return std::unexpected(wait_error(wait, "the TLS handshake"));
  }
}

void signal_event(int fd) {
  if (fd < 0) return;
  std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

}  // namespace orvantix::dxtrade
