// The Beast transport behind WsConnection: connect with redirects, pumped reads, the link's phases.
#include "dxtrade/ws_client.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/ssl.h>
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

#include "dxtrade/tcp_keepalive.hpp"
#include "dxtrade/ws_url.hpp"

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

bool header_name_ok(std::string_view name) {
  static constexpr std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || kTokenExtras.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool header_value_ok(std::string_view value) {
  return std::ranges::all_of(value,
                             [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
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
  virtual std::expected<void, std::string> send_text(std::string_view text,
                                                     Clock::time_point deadline) = 0;
  virtual void close(Clock::time_point deadline) = 0;
};

// A Beast operation this session started: its handler marks it done with the error it ended
// on. A read stays started across calls until one of them takes its result: a read that
// timed out is left running, since cancelling a Beast read would break the stream.
struct Operation {
  bool started = false;
  bool done = false;
  beast::error_code error;

  void start() {
    started = true;
    done = false;
  }
  bool running() const { return started && !done; }
  // The completion handler; `this` must outlive the operation (enter_closed sees to it).
  auto completion() {
    return [this](beast::error_code ec, auto&&...) {
      error = ec;
      done = true;
    };
  }
};

// One WebSocket over `Next` (a TCP socket, or TLS over one).
template <class Next>
class BeastSession final : public Session {
 public:
  template <class... Args>
  BeastSession(net::io_context& ioc, Clock::duration close_wait, Args&&... args)
      : ioc_(ioc), close_wait_(close_wait), ws_(std::forward<Args>(args)...) {}

  ~BeastSession() override { enter_closed(); }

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
          enter_closed_by_peer();
          controls_.push_back({WsReadKind::Close, std::string(ws_.reason().reason.c_str())});
          break;
      }
    });
  }

  WsReadResult read(Deadline deadline) override {
    if (!controls_.empty()) return pop_control();
    if (ended()) return {WsReadKind::Error, "connection closed"};
    if (!read_.started) {
      read_.start();
      ws_.async_read(buffer_, read_.completion());
    }
    for (;;) {
      Deadline until = deadline;
      if (link_ == Link::Failing) {
        const auto give_up = failing_since_ + close_wait_;
        until = deadline ? std::min(*deadline, give_up) : give_up;
      }
      pump(
          ioc_, [this] { return read_.done || !controls_.empty() || beast_began_failing(); },
          until);
      if (!controls_.empty()) return pop_control();
      if (read_.done) break;
      if (beast_began_failing()) {
        enter_failing();
        continue;
      }
      if (link_ != Link::Failing) return {WsReadKind::Timeout, {}};
      // Whichever time ran out: a failing connection gives no time-out, only its end.
      enter_closed();
      return {WsReadKind::Error,
              "the connection failed on a refused message and the peer did not end it"};
    }
    read_.started = false;
    if (read_.error) {
      enter_closed_by_peer();
      if (read_.error == websocket::error::closed) return {WsReadKind::Close, {}};
      return {WsReadKind::Error, read_.error.message()};
    }
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return {ws_.got_text() ? WsReadKind::Text : WsReadKind::Binary, std::move(data)};
  }

  std::expected<void, std::string> send_text(std::string_view text,
                                             Clock::time_point deadline) override {
    if (ended()) return std::unexpected("connection closed");
    write_.start();
    ws_.text(true);
    ws_.async_write(net::buffer(text.data(), text.size()), write_.completion());
    if (!pump(
            ioc_, [this] { return write_.done; }, deadline)) {
      enter_closed();
      return std::unexpected("write timed out");
    }
    if (write_.error) {
      enter_closed_by_peer();
      return std::unexpected(write_.error.message());
    }
    return {};
  }

  void close(Clock::time_point deadline) override {
    if (link_ == Link::Closed) return;
    if (link_ == Link::Open && ws_.is_open()) {
      close_.start();
      // A default reason carries no code, so the frame goes out with an empty payload.
      ws_.async_close(websocket::close_reason{}, close_.completion());
      pump(
          ioc_, [this] { return close_.done && !read_.running(); }, deadline);
    } else if (read_.started) {
      // The answer to the peer's close frame, or the close frame of a failing connection,
      // goes out inside the pending read.
      pump(
          ioc_, [this] { return read_.done; }, deadline);
    }
    enter_closed();
  }

 private:
  // The link's phases. Reads, sends and close() decide by this alone, and it moves only
  // through the enter_ functions, forward: Open, then Failing or ClosedByPeer, then Closed.
  enum class Link {
    // Messages flow both ways.
    Open,
    // Beast refused a message (over the size cap, text that is not UTF-8, a frame against the
    // framing rules): it has sent its close frame and waits, inside the pending read, for the
    // peer to end the connection. A peer that never does would hold that read for ever, and
    // every later read would look like a quiet live stream; so reads wait at the latest
    // `close_wait_` after `failing_since_`, then close the socket. A send is still tried.
    Failing,
    // The peer sent its close frame, or a read or write ended the stream under us: nothing
    // more is read or sent, and close() sends no frame of its own.
    ClosedByPeer,
    // The socket is closed and every handler has run.
    Closed,
  };

  // Nothing more is read or sent.
  bool ended() const { return link_ == Link::ClosedByPeer || link_ == Link::Closed; }

  // Beast closes its stream the moment it fails the connection, before the pending read ends.
  bool beast_began_failing() const { return link_ == Link::Open && !ws_.is_open(); }

  void enter_failing() {
    link_ = Link::Failing;
    failing_since_ = Clock::now();
  }

  void enter_closed_by_peer() {
    if (link_ != Link::Closed) link_ = Link::ClosedByPeer;
  }

  // Closes the socket and lets every pending handler finish, so none outlives this object.
  void enter_closed() {
    if (link_ == Link::Closed) return;
    link_ = Link::Closed;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    // Closing posts every pending operation as aborted; run them all now.
    for (;;) {
      ioc_.restart();
      if (ioc_.poll() == 0) break;
    }
  }

  WsReadResult pop_control() {
    WsReadResult result = std::move(controls_.front());
    controls_.pop_front();
    return result;
  }

  net::io_context& ioc_;
  const Clock::duration close_wait_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::deque<WsReadResult> controls_;
  Link link_ = Link::Open;
  Clock::time_point failing_since_;  // when the link entered Failing
  Operation read_;
  Operation write_;
  Operation close_;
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
  if (pump(
          ioc, [&] { return done; }, deadline))
    return true;
  abort();
  pump(
      ioc, [&] { return done; }, Clock::now() + std::chrono::seconds(1));
  return false;
}

std::expected<std::unique_ptr<ssl::context>, std::string> make_tls_context(
    const WsClientSettings& settings) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (settings.trusted_ca_pem) {
    context->add_certificate_authority(net::buffer(*settings.trusted_ca_pem), ec);
    if (ec)
      return std::unexpected(
          fmt::format("TLS error: cannot read the trusted roots: {}", ec.message()));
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
  // it runs the handlers still pending (enter_closed), and they must find these alive. A
  // handshake that the abort wait gave up on still writes into `response` then.
  websocket::response_type response;
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec;
  bool done = false;
  resolver.async_resolve(url.host, url.port,
                         [&](beast::error_code e, tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           done = true;
                         });
  if (!await(ioc, done, deadline, [&] { resolver.cancel(); }))
    return std::string("name resolution timed out");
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
  if (!await(ioc, done, deadline, [&] { socket.close(ec); }))
    return std::string("TCP connect timed out");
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
    if (!await(ioc, done, deadline, [&] { socket.close(ec); }))
      return std::string("TLS handshake timed out");
    if (ec) return fmt::format("TLS handshake failed: {}", ec.message());
  }

  ws.read_message_max(impl.settings.max_message_bytes);
  std::vector<WsHeader> extra(headers.begin(), headers.end());
  std::string authority = url.authority;
  ws.set_option(
      websocket::stream_base::decorator([extra, authority](websocket::request_type& request) {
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
  if (!await(ioc, done, deadline, [&] { socket.close(ec); }))
    return std::string("WebSocket handshake timed out");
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

std::expected<WsConnection, WsConnectError> WsConnection::connect(
    std::string_view url, std::span<const WsHeader> headers, const WsClientSettings& settings) {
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
      if (auto* failure = std::get_if<std::string>(&outcome))
        return std::unexpected(connect_failure(*failure));
      if (redirects >= settings.max_redirects)
        return std::unexpected(connect_failure(
            fmt::format("too many redirects (more than {})", settings.max_redirects)));
      auto next = follow_location(current, std::get<Redirect>(outcome).location);
      if (!next) return std::unexpected(next.error());
      // The session cookie is for the server that set it: a redirect may not carry it off, nor
      // take the connection out of TLS.
      if (current.tls && !next->tls)
        return std::unexpected(connect_failure("refusing a redirect from wss:// to ws://"));
      if (!same_server(*next, first))
        std::erase_if(sending,
                      [](const WsHeader& header) { return lower(header.name) == "cookie"; });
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
