// A blocking WebSocket client (ws:// and wss://) on Boost.Beast with per-read time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dxtrade/clocks.hpp"

namespace orvantix::dxtrade {

struct WsHeader {
  std::string name;
  std::string value;
};

struct WsClientSettings {
  // Each connection attempt (resolution, TCP, TLS and the opening handshake) must finish within
  // this; a server that accepts and never answers would otherwise hold the caller for ever.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds write_timeout{10'000};
  // How long close() waits for the peer's answer before it drops the socket, and how long a
  // read waits for the peer to end a connection that failed on a message it had to refuse.
  std::chrono::milliseconds close_timeout{1'000};
  int max_redirects = 3;
  // PEM certificates that replace the system's roots (tests, with their own CA); peer and
  // host-name verification stay on either way.
  std::optional<std::string> trusted_ca_pem;
  // A longer message ends the connection as a read error. 16 MiB is far above any real
  // message, and what one parses into stays of the order of the HTTP body limit.
  std::size_t max_message_bytes = std::size_t{16} << 20;
  // Set on the socket once it is connected, so that a link that silently stops carrying
  // packets ends the connection; none leaves the system's defaults (no keepalive). A socket
  // that refuses them fails the attempt.
  std::optional<TcpKeepalive> keepalive;
};

struct WsConnectError {
  enum class Kind {
    BadRequest,  // the URL or a header could not form a request; nothing was sent
    Connect,     // resolution, TCP, TLS, handshake or redirect failure
  };
  Kind kind;
  std::string text;
};

enum class WsReadKind { Text, Binary, Ping, Pong, Close, Timeout, Error };

struct WsReadResult {
  WsReadKind kind;
  // The message for Text and Binary, the payload of a Ping or Pong, the reason of a Close,
  // the client's description for Error; empty for Timeout.
  std::string data;
};

// One open connection. Not shared between threads: one owner at a time, which may move it to
// another thread. Pings that arrive while a read waits are answered by the client itself.
class WsConnection {
 public:
  // Opens `url` (ws:// or wss://) and performs the opening handshake with exactly these extra
  // headers besides Host (the URL's authority as written) and the upgrade headers. Follows at
  // most `max_redirects` redirect answers, never from wss:// to ws://, and drops the Cookie
  // header once a redirect leaves the first URL's scheme, host and port. wss:// checks the
  // certificate and the host name.
  static std::expected<WsConnection, WsConnectError> connect(std::string_view url,
                                                             std::span<const WsHeader> headers,
                                                             const WsClientSettings& settings = {});

  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  // The longest one read() waits; none waits until something arrives.
  void set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  std::optional<std::chrono::milliseconds> read_timeout() const;

  // The next message or control frame, Timeout when nothing came within the read time-out (the
  // connection stays usable), Close when the peer closed, Error once the connection is broken.
  // A message that must be refused (over the size cap, text that is not UTF-8, a frame against
  // the framing rules) gives Error at the latest `close_timeout` after it arrived, and never a
  // Timeout, even when the peer leaves the connection open. After Close or Error every later
  // read gives Error.
  WsReadResult read();
  // read(), but waiting no later than `not_after` either: Timeout when that comes first.
  WsReadResult read_until(std::chrono::steady_clock::time_point not_after);

  // Sends one text message and waits until it has been written to the socket.
  std::expected<void, std::string> send_text(std::string_view text);

  // Sends a close frame without a status code, waits briefly for the peer's answer and closes
  // the socket. Errors are ignored; calling it again does nothing.
  void close();

  struct Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvantix::dxtrade
