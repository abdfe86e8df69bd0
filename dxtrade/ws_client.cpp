// The Beast transport behind WsConnection: URL reading, connect with redirects, pumped reads.
#include "dxtrade/ws_client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "dxtrade/tcp_keepalive.hpp"

namespace orvantix::dxtrade {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

WsConnectError bad_request(std::string text) {
  return {WsConnectError::Kind::BadRequest, std::move(text)};
}
WsConnectError connect_failure(std::string text) {
  return {WsConnectError::Kind::Connect, std::move(text)};
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct WsUrl {
  bool tls = false;
  std::string host;       // without brackets for IPv6
  std::string port;
  std::string authority;  // as written: the Host header
  std::string target;     // path and query
};

std::expected<WsUrl, WsConnectError> parse_ws_url(std::string_view url) {
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return std::unexpected(bad_request("invalid URI character"));
  }
  std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0)
    return std::unexpected(bad_request("invalid URI: no scheme"));
  std::string_view scheme = url.substr(0, separator);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::ranges::all_of(scheme, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return std::unexpected(bad_request("invalid URI: bad scheme"));

  std::string_view rest = url.substr(separator + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  WsUrl parsed;
  parsed.authority = std::string(rest.substr(0, authority_end));
  std::string target =
      authority_end == std::string_view::npos ? std::string() : std::string(rest.substr(authority_end));
  if (auto fragment = target.find('#'); fragment != std::string::npos) target.resize(fragment);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  parsed.target = std::move(target);

  std::string scheme_lower = lower(scheme);
  if (scheme_lower != "ws" && scheme_lower != "wss")
    return std::unexpected(connect_failure(fmt::format("URL error: unsupported URL scheme \"{}\"", scheme)));
  parsed.tls = scheme_lower == "wss";

  std::string_view host_port = parsed.authority;
  if (auto at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);
  std::string_view port;
  if (!host_port.empty() && host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad_request("invalid URI: bad IPv6 host"));
    parsed.host = std::string(host_port.substr(1, close - 1));
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(bad_request("invalid URI: bad authority"));
      port = after.substr(1);
    }
  } else if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    parsed.host = std::string(host_port.substr(0, colon));
    port = host_port.substr(colon + 1);
  } else {
    parsed.host = std::string(host_port);
  }
  if (parsed.host.empty()) return std::unexpected(connect_failure("URL error: no host name in the URL"));
  if (port.empty()) {
    parsed.port = parsed.tls ? "443" : "80";
  } else {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value > 65535)
      return std::unexpected(bad_request("invalid URI: bad port"));
    parsed.port = std::string(port);
  }
  return parsed;
}

// Where a redirect answer points, as a WebSocket URL.
std::expected<WsUrl, WsConnectError> follow_location(const WsUrl& from, std::string_view location) {
  std::string scheme = from.tls ? "wss" : "ws";
  std::string absolute;
  if (auto separator = location.find("://"); separator != std::string_view::npos) {
    std::string given = lower(location.substr(0, separator));
    if (given == "http") given = "ws";
    if (given == "https") given = "wss";
    absolute = given + std::string(location.substr(separator));
  } else if (location.starts_with("//")) {
    absolute = scheme + ":" + std::string(location);
  } else if (location.starts_with("/")) {
    absolute = scheme + "://" + from.authority + std::string(location);
  } else {
    std::string path = from.target.substr(0, from.target.find('?'));
    absolute = scheme + "://" + from.authority + path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  auto parsed = parse_ws_url(absolute);
  if (!parsed) return std::unexpected(connect_failure("URL error: bad redirect location: " + parsed.error().text));
  return parsed;
}

bool header_name_ok(std::string_view name) {
  static constexpr std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || kTokenExtras.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool header_value_ok(std::string_view value) {
  return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Runs handlers until `done()` holds or `deadline` passes; false when it did not get there.
template <class Done>
bool pump(net::io_context& ioc, Done done, Deadline deadline) {
  while (!done()) {
    if (ioc.stopped()) ioc.restart();
    std::size_t ran = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
    if (ran == 0 && !done()) {
      if (deadline && Clock::now() >= *deadline) return false;
      if (ioc.stopped()) return false;  // nothing left pending: `done` can never change
    }
  }
  return true;
}

class Session {
 public:
  virtual ~Session() = default;
  virtual WsReadResult read(Deadline deadline) = 0;
  virtual std::expected<void, std::string> send_text(std::string_view text, Clock::time_point deadline) = 0;
  virtual void close(Clock::time_point deadline) = 0;
};

// One WebSocket over `Next` (a TCP socket, or TLS over one). A read that times out stays
// pending for the next call: cancelling a Beast read would break the stream.
template <class Next>
class BeastSession final : public Session {
 public:
  template <class... Args>
  BeastSession(net::io_context& ioc, Clock::duration close_wait, Args&&... args)
      : ioc_(ioc), close_wait_(close_wait), ws_(std::forward<Args>(args)...) {}

  ~BeastSession() override { drop_socket(); }

  websocket::stream<Next>& ws() { return ws_; }

  // Records control frames for read(); called once the handshake has succeeded.
  void watch_control_frames() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          controls_.push_back({WsReadKind::Ping, std::string(payload)});
          break;
        case websocket::frame_type::pong:
          controls_.push_back({WsReadKind::Pong, std::string(payload)});
          break;
        case websocket::frame_type::close:
          close_received_ = true;
          controls_.push_back({WsReadKind::Close, std::string(ws_.reason().reason.c_str())});
          break;
      }
    });
  }

  WsReadResult read(Deadline deadline) override {
    if (!controls_.empty()) return pop_control();
    if (broken_ || close_received_ || closed_) return {WsReadKind::Error, "connection closed"};
    if (!read_pending_) {
      read_pending_ = true;
      read_done_ = false;
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        read_error_ = ec;
        read_done_ = true;
      });
    }
    // Beast fails the connection on a message it must refuse (over the size cap, text that is
    // not UTF-8, a frame against the framing rules): it sends its close frame and then waits,
    // inside the pending read, for the peer to end the connection. A peer that never does would
    // hold that read for ever and every later read would look like a quiet live stream, so
    // the wait is bounded and the socket closed when it runs out.
    for (;;) {
      Deadline until = deadline;
      if (failing_since_) {
        const auto give_up = *failing_since_ + close_wait_;
        until = deadline ? std::min(*deadline, give_up) : give_up;
      }
      pump(ioc_, [this] { return read_done_ || !controls_.empty() || (!failing_since_ && !ws_.is_open()); },
           until);
      if (!controls_.empty()) return pop_control();
      if (read_done_) break;
      if (!failing_since_ && !ws_.is_open()) {
        failing_since_ = Clock::now();
        continue;
      }
      if (!failing_since_) return {WsReadKind::Timeout, {}};
      // Whichever time ran out: a failed connection gives no time-out, only its end.
      drop_socket();
      return {WsReadKind::Error, "the connection failed on a refused message and the peer did not end it"};
    }
    read_pending_ = false;
    if (read_error_) {
      broken_ = true;
      if (read_error_ == websocket::error::closed) return {WsReadKind::Close, {}};
      return {WsReadKind::Error, read_error_.message()};
    }
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return {ws_.got_text() ? WsReadKind::Text : WsReadKind::Binary, std::move(data)};
  }

  std::expected<void, std::string> send_text(std::string_view text, Clock::time_point deadline) override {
    if (broken_ || close_received_ || closed_) return std::unexpected("connection closed");
    write_done_ = false;
    ws_.text(true);
    ws_.async_write(net::buffer(text.data(), text.size()), [this](beast::error_code ec, std::size_t) {
      write_error_ = ec;
      write_done_ = true;
    });
    if (!pump(ioc_, [this] { return write_done_; }, deadline)) {
      drop_socket();
      return std::unexpected("write timed out");
    }
    if (write_error_) {
      broken_ = true;
      return std::unexpected(write_error_.message());
    }
    return {};
  }

  void close(Clock::time_point deadline) override {
    if (closed_) return;
    // A failing connection has sent its close frame already and waits inside the read.
    if (!broken_ && !close_received_ && ws_.is_open()) {
      close_done_ = false;
      // A default reason carries no code, so the frame goes out with an empty payload.
      ws_.async_close(websocket::close_reason{}, [this](beast::error_code) { close_done_ = true; });
      pump(ioc_, [this] { return close_done_ && (!read_pending_ || read_done_); }, deadline);
    } else if (read_pending_) {
      // The answer to the peer's close frame, or the close of a failing connection, goes out
      // inside the pending read.
      pump(ioc_, [this] { return read_done_; }, deadline);
    }
    drop_socket();
  }

 private:
  WsReadResult pop_control() {
    WsReadResult result = std::move(controls_.front());
    controls_.pop_front();
    return result;
  }

  // Closes the socket and lets every pending handler finish, so none outlives this object.
  void drop_socket() {
    if (closed_) return;
    closed_ = true;
    broken_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    // Closing posts every pending operation as aborted; run them all now.
    for (;;) {
      ioc_.restart();
      if (ioc_.poll() == 0) break;
    }
  }

  net::io_context& ioc_;
  const Clock::duration close_wait_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::deque<WsReadResult> controls_;
  bool read_pending_ = false;
  bool read_done_ = false;
  beast::error_code read_error_;
  bool write_done_ = false;
  beast::error_code write_error_;
  bool close_done_ = false;
  bool close_received_ = false;
  bool broken_ = false;
  bool closed_ = false;
  std::optional<Clock::time_point> failing_since_;  // when Beast began to fail the connection
};

using PlainSession = BeastSession<tcp::socket>;
using TlsSession = BeastSession<ssl::stream<tcp::socket>>;

struct Redirect {
  std::string location;
};

}  // namespace

struct WsConnection::Impl {
  net::io_context ioc;  // first, so that it outlives the sockets below
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<Session> session;
  std::optional<std::chrono::milliseconds> read_timeout;
  WsClientSettings settings;
};

namespace {

// Waits for an operation started on `ioc`; on time-out `abort` makes it finish early.
template <class Abort>
bool await(net::io_context& ioc, const bool& done, Clock::time_point deadline, Abort abort) {
  if (pump(ioc, [&] { return done; }, deadline)) return true;
  abort();
  pump(ioc, [&] { return done; }, Clock::now() + std::chrono::seconds(1));
  return false;
}

std::expected<std::unique_ptr<ssl::context>, std::string> make_tls_context(const WsClientSettings& settings) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (settings.trusted_ca_pem) {
    context->add_certificate_authority(net::buffer(*settings.trusted_ca_pem), ec);
    if (ec) return std::unexpected(fmt::format("TLS error: cannot read the trusted roots: {}", ec.message()));
  } else {
    context->set_default_verify_paths(ec);
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// One connection attempt to `url`: a session, a redirect, or the failure text.
template <class SessionType>
std::variant<std::unique_ptr<Session>, Redirect, std::string> attempt(
    WsConnection::Impl& impl, const WsUrl& url, std::span<const WsHeader> headers) {
  auto& ioc = impl.ioc;
  const auto deadline = Clock::now() + impl.settings.connect_timeout;

  // Everything a handler writes into is declared before the session: when the session goes,
  // it runs the handlers still pending (drop_socket), and they must find these alive. A
  // handshake that the abort wait gave up on still writes into `response` then.
  websocket::response_type response;
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec;
  bool done = false;
  resolver.async_resolve(url.host, url.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  if (!await(ioc, done, deadline, [&] { resolver.cancel(); })) return std::string("name resolution timed out");
  if (ec) return fmt::format("failed to resolve {}: {}", url.host, ec.message());

  std::unique_ptr<SessionType> session;
  const auto close_wait = impl.settings.close_timeout;
  if constexpr (std::is_same_v<SessionType, TlsSession>) {
    session = std::make_unique<SessionType>(ioc, close_wait, ioc, *impl.tls);
  } else {
    session = std::make_unique<SessionType>(ioc, close_wait, ioc);
  }
  auto& ws = session->ws();
  auto& socket = beast::get_lowest_layer(ws);

  done = false;
  net::async_connect(socket, endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!await(ioc, done, deadline, [&] { socket.close(ec); })) return std::string("TCP connect timed out");
  if (ec) return fmt::format("TCP connect to {}:{} failed: {}", url.host, url.port, ec.message());
  socket.set_option(tcp::no_delay(true), ec);
  if (impl.settings.keepalive) {
    if (auto kept = apply_tcp_keepalive(socket.native_handle(), *impl.settings.keepalive); !kept)
      return fmt::format("TCP keepalive: {}", kept.error());
  }

  if constexpr (std::is_same_v<SessionType, TlsSession>) {
    auto& tls = ws.next_layer();
    beast::error_code not_address;
    net::ip::make_address(url.host, not_address);
    // Server names only: an address literal is not allowed in SNI.
    if (not_address && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
      return std::string("TLS error: cannot set the server name");
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    done = false;
    tls.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!await(ioc, done, deadline, [&] { socket.close(ec); })) return std::string("TLS handshake timed out");
    if (ec) return fmt::format("TLS handshake failed: {}", ec.message());
  }

  ws.read_message_max(impl.settings.max_message_bytes);
  std::vector<WsHeader> extra(headers.begin(), headers.end());
  std::string authority = url.authority;
  ws.set_option(websocket::stream_base::decorator([extra, authority](websocket::request_type& request) {
    // The handshake carries only our own headers: no User-Agent, no subprotocol, no extensions.
    request.erase(http::field::user_agent);
    request.erase(http::field::sec_websocket_protocol);
    request.erase(http::field::sec_websocket_extensions);
    request.set(http::field::host, authority);
    request.set(http::field::connection, "Upgrade");
    for (const auto& header : extra) request.set(header.name, header.value);
  }));

  done = false;
  ws.async_handshake(response, url.authority, url.target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!await(ioc, done, deadline, [&] { socket.close(ec); })) return std::string("WebSocket handshake timed out");
  if (ec == websocket::error::upgrade_declined) {
    unsigned status = response.result_int();
    auto location = response.find(http::field::location);
    if (status >= 300 && status <= 399 && location != response.end())
      return Redirect{std::string(location->value())};
    return fmt::format("HTTP error: {} {}", status, std::string(response.reason()));
  }
  if (ec) return fmt::format("WebSocket handshake failed: {}", ec.message());
  session->watch_control_frames();
  return std::unique_ptr<Session>(std::move(session));
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() {
  // The session must go before the io_context it runs on.
  if (impl_) impl_->session.reset();
}

std::expected<WsConnection, WsConnectError> WsConnection::connect(std::string_view url,
                                                                  std::span<const WsHeader> headers,
                                                                  const WsClientSettings& settings) {
  for (const auto& header : headers) {
    if (!header_name_ok(header.name)) return std::unexpected(bad_request("invalid header name"));
    // The value is not quoted back: it may be a session cookie.
    if (!header_value_ok(header.value))
      return std::unexpected(bad_request(fmt::format("invalid header value for {}", header.name)));
  }
  auto parsed = parse_ws_url(url);
  if (!parsed) return std::unexpected(parsed.error());

  try {
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    WsUrl current = std::move(*parsed);
    const WsUrl first = current;
    std::vector<WsHeader> sending(headers.begin(), headers.end());
    for (int redirects = 0;; ++redirects) {
      if (current.tls && !impl->tls) {
        auto context = make_tls_context(settings);
        if (!context) return std::unexpected(connect_failure(context.error()));
        impl->tls = std::move(*context);
      }
      auto outcome = current.tls ? attempt<TlsSession>(*impl, current, sending)
                                 : attempt<PlainSession>(*impl, current, sending);
      if (auto* session = std::get_if<std::unique_ptr<Session>>(&outcome)) {
        impl->session = std::move(*session);
        return WsConnection(std::move(impl));
      }
      if (auto* failure = std::get_if<std::string>(&outcome)) return std::unexpected(connect_failure(*failure));
      if (redirects >= settings.max_redirects)
        return std::unexpected(connect_failure(fmt::format("too many redirects (more than {})", settings.max_redirects)));
      auto next = follow_location(current, std::get<Redirect>(outcome).location);
      if (!next) return std::unexpected(next.error());
      // The session cookie is for the server that set it: a redirect may not carry it off, nor
      // take the connection out of TLS.
      if (current.tls && !next->tls)
        return std::unexpected(connect_failure("refusing a redirect from wss:// to ws://"));
      if (next->tls != first.tls || lower(next->host) != lower(first.host) || next->port != first.port)
        std::erase_if(sending, [](const WsHeader& header) { return lower(header.name) == "cookie"; });
      current = std::move(*next);
    }
  } catch (const std::exception& error) {
    return std::unexpected(connect_failure(error.what()));
  }
}

void WsConnection::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  if (impl_) impl_->read_timeout = timeout;
}

std::optional<std::chrono::milliseconds> WsConnection::read_timeout() const {
  return impl_ ? impl_->read_timeout : std::nullopt;
}

namespace {

WsReadResult read_before(Session* session, Deadline deadline) {
  if (!session) return {WsReadKind::Error, "connection closed"};
  try {
    return session->read(deadline);
  } catch (const std::exception& error) {
    return {WsReadKind::Error, error.what()};
  }
}

}  // namespace

WsReadResult WsConnection::read() {
  if (!impl_) return {WsReadKind::Error, "connection closed"};
  Deadline deadline;
  if (impl_->read_timeout) deadline = Clock::now() + *impl_->read_timeout;
  return read_before(impl_->session.get(), deadline);
}

WsReadResult WsConnection::read_until(Clock::time_point not_after) {
  if (!impl_) return {WsReadKind::Error, "connection closed"};
  Clock::time_point deadline = not_after;
  if (impl_->read_timeout) deadline = std::min(deadline, Clock::now() + *impl_->read_timeout);
  return read_before(impl_->session.get(), deadline);
}

std::expected<void, std::string> WsConnection::send_text(std::string_view text) {
  if (!impl_ || !impl_->session) return std::unexpected("connection closed");
  try {
    return impl_->session->send_text(text, Clock::now() + impl_->settings.write_timeout);
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
}

void WsConnection::close() {
  if (!impl_ || !impl_->session) return;
  try {
    impl_->session->close(Clock::now() + impl_->settings.close_timeout);
  } catch (const std::exception&) {
    // Closing is best effort; the socket goes with the session in any case.
  }
}

}  // namespace orvantix::dxtrade
