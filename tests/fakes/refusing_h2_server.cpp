// RefusingH2Server: blocking sockets and OpenSSL, raw HTTP/2 frames, one thread per connection.
#include "tests/fakes/refusing_h2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace orvantix::fakes {
// Named, so that nothing here meets a helper of the same name from another file of a unity build.
namespace h2_refusal {
namespace {

// Prints which setup step failed with the errno text and aborts, because the server cannot run
// without that step.
[[noreturn]] void give_up(const char* step) {
  fmt::print(stderr, "RefusingH2Server: {} failed: {}\n", step, std::strerror(errno));
  std::abort();
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// HTTP/2 frame types and the SETTINGS ACK flag from the protocol standard; kRefusedStream is the
// REFUSED_STREAM error code carried by RST_STREAM.
constexpr std::uint8_t kFrameHeaders = 0x1;
constexpr std::uint8_t kFrameRstStream = 0x3;
constexpr std::uint8_t kFrameSettings = 0x4;
constexpr std::uint8_t kFlagAck = 0x1;
constexpr std::uint32_t kRefusedStream = 0x7;

// Builds a 9-byte frame header (24-bit big-endian length, type, flags, 32-bit stream id) followed
// by the payload; frame(kFrameSettings, kFlagAck, 0) gives the bytes 00 00 00 04 01 00 00 00 00.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xFF);
  out += payload;
  return out;
}

// Four big-endian bytes: be32(kRefusedStream) gives 00 00 00 07, the whole payload of an
// RST_STREAM frame.
std::string be32(std::uint32_t value) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}

// Picks "h2" when the client lists it, else "http/1.1", else nothing.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* in, unsigned int in_length, void*) {
  const unsigned char* chosen = nullptr;
  unsigned char chosen_length = 0;
  // The client's ALPN list is a run of length-prefixed names, so i jumps 1 + length each time; in
  // "\x08http/1.1\x02h2", http/1.1 is taken first and h2 then replaces it, so h2 wins in any
  // order.
  for (unsigned int i = 0; i < in_length;) {
    const unsigned char length = in[i];
    const std::string_view name(reinterpret_cast<const char*>(in + i + 1), length);
    if (name == "h2" || (name == "http/1.1" && chosen == nullptr)) {
      chosen = in + i + 1;
      chosen_length = length;
    }
    i += 1u + length;
  }
  // NOACK lets the handshake go on without ALPN; serve then sees an empty protocol and takes the
  // HTTP/1.1 path.
  if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  *out_length = chosen_length;
  return SSL_TLSEXT_ERR_OK;
}

// SSL_read may return fewer bytes than asked, so this loops; EOF or error gives false and the
// caller stops serving.
bool read_exactly(SSL* ssl, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const int n = SSL_read(ssl, data + got, static_cast<int>(size - got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Success means SSL_write reported the full length; empty data counts as written without a call.
bool write_all(SSL* ssl, std::string_view data) {
  return data.empty() || SSL_write(ssl, data.data(), static_cast<int>(data.size())) ==
                             static_cast<int>(data.size());
}

// Atomic because each connection thread increments these while the test thread reads them.
struct Counters {
  std::atomic<std::size_t> h2_streams{0};
  std::atomic<std::size_t> http1_requests{0};
};

void serve_h2(SSL* ssl, Counters& counters) {
  std::array<char, kPreface.size()> preface{};
  if (!read_exactly(ssl, preface.data(), preface.size())) return;
  // The server's side of the connection preface is a SETTINGS frame; an empty one announces all
  // defaults.
  if (!write_all(ssl, frame(kFrameSettings, 0, 0))) return;
  for (;;) {
    std::array<unsigned char, 9> head{};
    if (!read_exactly(ssl, reinterpret_cast<char*>(head.data()), head.size())) return;
    const std::size_t length = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    const std::uint8_t type = head[3];
    const std::uint8_t flags = head[4];
    // The top bit of the stream id is reserved, so it is masked off before the id is echoed in a
    // reset.
    const std::uint32_t stream = ((std::uint32_t{head[5]} << 24) | (std::uint32_t{head[6]} << 16) |
                                  (std::uint32_t{head[7]} << 8) | head[8]) &
                                 0x7FFFFFFF;
    // The payload is read even when it is ignored, so the next read starts on a frame header.
    std::string payload(length, '\0');
    if (length > 0 && !read_exactly(ssl, payload.data(), length)) return;
    // Only the client's own SETTINGS is acknowledged; its ACK of ours carries the flag and gets no
    // reply, which keeps the two sides from acknowledging each other forever.
    if (type == kFrameSettings && (flags & kFlagAck) == 0) {
      if (!write_all(ssl, frame(kFrameSettings, kFlagAck, 0))) return;
    } else if (type == kFrameHeaders) {
      // Each HEADERS frame opens a request, so it is counted and then reset with REFUSED_STREAM.
      ++counters.h2_streams;
      if (!write_all(ssl, frame(kFrameRstStream, 0, stream, be32(kRefusedStream)))) return;
    }
    // Any other frame (a refused stream's body, a window update) needs no answer.
  }
}

void serve_http1(SSL* ssl, Counters& counters) {
  std::string request;
  std::array<char, 4096> buffer{};
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) return;
    request.append(buffer.data(), static_cast<std::size_t>(n));
    header_end = request.find("\r\n\r\n");
  }
  std::size_t body_length = 0;
  std::string lower;
  // Header names are matched in any case through this lowercase copy of the header block.
  for (char c : request.substr(0, header_end))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The request line comes first, so every header follows a CRLF; 17 is the length of
  // "\r\ncontent-length:", and strtoul skips the space, so "Content-Length: 12" gives 12. With no
  // such header the body length stays 0.
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    body_length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }
  // header_end + 4 skips the blank line: with header_end 100 and a 12-byte body, reading goes on
  // until 116 bytes are in.
  while (request.size() < header_end + 4 + body_length) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) return;
    request.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // Counted only once the whole body has arrived, so a client that leaves mid-body is not counted.
  ++counters.http1_requests;
  (void)write_all(ssl,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}");
}

// Serves one accepted connection until the client leaves or the socket is shut down.
void serve(SSL_CTX* context, int fd, Counters& counters) {
  SSL* ssl = SSL_new(context);
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
    // Only an ALPN result of exactly "h2" takes the HTTP/2 path; no ALPN, or http/1.1, is served
    // as HTTP/1.1.
    if (std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) == "h2") {
      serve_h2(ssl, counters);
    } else {
      serve_http1(ssl, counters);
    }
    SSL_shutdown(ssl);
  }
  // The descriptor is shut down here but not closed; it stays in Shared::connections, and the
  // destructor closes it after joining, so the number cannot be reused while the destructor still
  // shuts it down.
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace
}  // namespace h2_refusal

struct RefusingH2Server::Shared {
  SSL_CTX* context = nullptr;
  int listener = -1;
  h2_refusal::Counters counters;
  std::mutex mutex;
  std::vector<int> connections;      // guarded by mutex
  std::vector<std::thread> threads;  // guarded by mutex
  bool stopping = false;             // guarded by mutex

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        // Any error other than EINTR ends the loop; the destructor causes one by shutting the
        // listener down.
        return;  // the listener was shut down
      }
      std::lock_guard lock(mutex);
      // Checked under the mutex the destructor holds while it shuts connections down, so a
      // connection accepted after that pass is closed here instead of being served.
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.push_back(fd);
      // Ends when the client leaves or the server shuts the socket down.
      threads.emplace_back([this, fd] { h2_refusal::serve(context, fd, counters); });
    }
  }
};

RefusingH2Server::RefusingH2Server(TestTls tls)
    : tls_(std::move(tls)), shared_(std::make_shared<Shared>()) {
  // The certificate and key are parsed from the PEM text in memory; a failure at any step aborts.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) h2_refusal::give_up("SSL_CTX_new");
  BIO* certificate =
      BIO_new_mem_buf(tls_.certificate_pem.data(), static_cast<int>(tls_.certificate_pem.size()));
  X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
  BIO_free(certificate);
  BIO* key_text = BIO_new_mem_buf(tls_.key_pem.data(), static_cast<int>(tls_.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_text, nullptr, nullptr, nullptr);
  BIO_free(key_text);
  if (x509 == nullptr || key == nullptr || SSL_CTX_use_certificate(context, x509) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1) {
    h2_refusal::give_up("loading the certificate");
  }
  X509_free(x509);
  EVP_PKEY_free(key);
  SSL_CTX_set_alpn_select_cb(context, &h2_refusal::select_protocol, nullptr);
  shared_->context = context;

  shared_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (shared_->listener < 0) h2_refusal::give_up("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname then
  // reports.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(shared_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    h2_refusal::give_up("bind");
  if (::listen(shared_->listener, 16) != 0) h2_refusal::give_up("listen");
  socklen_t length = sizeof address;
  if (::getsockname(shared_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    h2_refusal::give_up("getsockname");
  port_ = ntohs(address.sin_port);
  // Held because the accept thread also pushes into threads under this mutex.
  std::lock_guard lock(shared_->mutex);
  // Ends when the destructor shuts the listener down.
  shared_->threads.emplace_back([shared = shared_.get()] { shared->accept_loop(); });
}

RefusingH2Server::~RefusingH2Server() {
  // Threads are moved out under the lock and joined after it is released, since the accept loop
  // needs the mutex to finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    ::shutdown(shared_->listener, SHUT_RDWR);
    // Shutting each socket down makes its blocked SSL_read fail, so each connection thread
    // returns.
    for (int fd : shared_->connections) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(shared_->threads);
  }
  for (auto& thread : threads) thread.join();
  // Closing happens only after every thread has been joined, when nothing still reads these
  // descriptors; the context is freed last for the same reason.
  for (int fd : shared_->connections) ::close(fd);
  ::close(shared_->listener);
  SSL_CTX_free(shared_->context);
}

std::string RefusingH2Server::base_url() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

std::size_t RefusingH2Server::h2_streams() const { return shared_->counters.h2_streams.load(); }

std::size_t RefusingH2Server::http1_requests() const {
  return shared_->counters.http1_requests.load();
}

}  // namespace orvantix::fakes
