// The fake DXtrade server: one accept loop, one session per connection, routes and recording.
#include "tests/fakes/dxtrade_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

namespace orvantix::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Compares header names without regard to case; bytes go through unsigned char before tolower, and
// different lengths never compare equal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The fields of a raw request header in wire order: names as written, values without the
// blanks around them.
HeaderPairs header_fields(std::string_view header) {
  HeaderPairs fields;
  // The first line is the request line, such as "GET /x HTTP/1.1", and is skipped, as is the empty
  // line that ends the header.
  bool request_line = true;
  while (!header.empty()) {
    auto end = header.find("\r\n");
    std::string_view line = header.substr(0, end);
    // A last line without CRLF is taken whole and empties the view, which ends the loop.
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 2);
    if (request_line || line.empty()) {
      request_line = false;
      continue;
    }
    auto colon = line.find(':');
    // Lines without a colon are dropped; only the first colon splits, so "Host: a:8080" gives the
    // name "Host" and the value "a:8080".
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated names stay separate entries in arrival order, unlike the parsed message.
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

}  // namespace

// ---- Answers and records --------------------------------------------------------------------

HttpAnswer HttpAnswer::text(std::string body, unsigned status) {
  HttpAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  answer.body = std::move(body);
  return answer;
}

HttpAnswer HttpAnswer::json(std::string body, unsigned status) {
  HttpAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

// A redirect carries no body, only its Location field.
HttpAnswer HttpAnswer::redirect(unsigned status, std::string location) {
  HttpAnswer answer;
  answer.status = status;
  answer.headers = {{"Location", std::move(location)}};
  return answer;
}

// Hold: the session sends nothing and reads and drops input until the client closes.
HttpAnswer HttpAnswer::held() {
  HttpAnswer answer;
  answer.mode = AnswerMode::Hold;
  return answer;
}

HttpAnswer HttpAnswer::closed() {
  HttpAnswer answer;
  answer.mode = AnswerMode::Close;
  return answer;
}

HttpAnswer HttpAnswer::reset() {
  HttpAnswer answer;
  answer.mode = AnswerMode::Reset;
  return answer;
}

// A JSON answer whose Content-Length counts the whole body, of which write() sends only the first
// half before closing.
HttpAnswer HttpAnswer::cut_off(std::string body, unsigned status) {
  HttpAnswer answer = json(std::move(body), status);
  answer.mode = AnswerMode::CutOff;
  return answer;
}

HttpAnswer& HttpAnswer::header(std::string name, std::string value) {
  // Appends rather than replaces, so calling it twice with one name, as set_cookie does, sends two
  // fields; returns the answer for chaining.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpAnswer& HttpAnswer::set_cookie(std::string value) {
  return header("Set-Cookie", std::move(value));
}

HttpAnswer& HttpAnswer::coded(BodyCoding body_coding) {
  coding = body_coding;
  return *this;
}

HttpAnswer& HttpAnswer::delayed(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// The target up to the first '?': "/a?b=1" gives path "/a" and query "b=1"; without '?' the query
// is empty.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  // Counts fields of the name case-insensitively, so a header the client sent twice counts 2.
  return static_cast<std::size_t>(std::ranges::count_if(
      headers, [&](const auto& field) { return iequals(field.first, name); }));
}

// Keeps the remaining fields in their wire order.
HeaderPairs RecordedRequest::headers_without(std::initializer_list<std::string_view> names) const {
  HeaderPairs kept;
  for (const auto& field : headers) {
    if (std::ranges::none_of(names,
                             [&](std::string_view name) { return iequals(field.first, name); })) {
      kept.push_back(field);
    }
  }
  return kept;
}

// ---- Shared state ---------------------------------------------------------------------------

struct DxTradeServer::Shared {
  // One mutex guards routes, before_body, requests, connections and unused; `changed` is notified
  // after requests or connections grow, which wakes the wait_for_ methods.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Keyed by method and path without the query; routing the same pair again replaces its handler.
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::map<std::pair<std::string, std::string>, HttpAnswer> before_body;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  // Closers of the connections that have sent no request yet, by connection; each runs on the
  // server's thread.
  std::map<std::size_t, std::function<void()>> unused;
  DxtradeStream stream;

  // Every request is recorded, even without a route; the handler is copied and called after the
  // lock is released, so it may call server methods that take the mutex.
  HttpAnswer answer(const RecordedRequest& request) {
    HttpHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      auto found = routes.find({request.method, request.path()});
      if (found != routes.end()) handler = found->second;
    }
    changed.notify_all();
    if (!handler) {
      // An unrouted request gets 404 with a plain-text body naming its method and path.
      return HttpAnswer::text(fmt::format("no route for {} {}", request.method, request.path()),
                              404);
    }
    return handler(request);
  }

  // The answer of a route answered before the body, recording the request; none for others.
  std::optional<HttpAnswer> answer_before_body(const RecordedRequest& request) {
    std::optional<HttpAnswer> answer;
    {
      std::lock_guard lock(mutex);
      auto found = before_body.find({request.method, request.path()});
      // Only a request whose method and path have a before-body route is recorded here; the rest
      // are recorded later by answer() once their body is read.
      if (found == before_body.end()) return std::nullopt;
      answer = found->second;
      requests.push_back(request);
    }
    changed.notify_all();
    return answer;
  }
};

namespace {

// One connection: requests are read and answered in turn while the client keeps it alive. An
// upgrade request hands the connection to the stream, which takes it from there.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // `connection` is the index in accept order, from 0.
  Session(std::shared_ptr<DxTradeServer::Shared> shared, Stream stream, std::size_t connection)
      : shared_(std::move(shared)), stream_(std::move(stream)), connection_(connection),
        timer_(stream_.get_executor()) {}

  void start() {
    {
      std::lock_guard lock(shared_->mutex);
      // The closer holds only a weak pointer, so the map never keeps a finished session alive; it
      // stays until the connection's first request arrives.
      shared_->unused[connection_] = [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->close();
      };
    }
    if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
      // Under TLS the handshake comes first; a failed handshake ends the session, as nothing holds
      // it any longer.
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  // The header is first read whole and kept as raw text: the parsed message groups fields of
  // one name together, while the record must show them in the order they came.
  void read() {
    // Bytes pile up in buffer_ until the blank line ending the header; they are not consumed, so
    // the parser in read_message reads that same header again from buffer_.
    std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (auto end = received.find("\r\n\r\n"); end != std::string_view::npos) {
      header_text_.assign(received.substr(0, end + 4));
      if (answer_before_body()) return;
      read_message();
      return;
    }
    // Reads up to 4096 bytes at a time; an error or end of stream ends the session quietly.
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                       beast::error_code ec, std::size_t bytes) {
      if (ec) return;
      self->buffer_.commit(bytes);
      self->read();
    });
  }

  // Splits the request line at its first two spaces: "POST /orders HTTP/1.1" gives method "POST"
  // and target "/orders"; a line without two spaces falls back to the normal read.
  bool answer_before_body() {
    std::string_view line(header_text_);
    line = line.substr(0, line.find("\r\n"));
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return false;
    RecordedRequest record{.connection = connection_,
                           .method = std::string(line.substr(0, first)),
                           .target = std::string(line.substr(first + 1, second - first - 1))};
    record.headers = header_fields(header_text_);
    auto answer = shared_->answer_before_body(record);
    if (!answer) return false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->unused.erase(connection_);
    }
    // Whatever mode was scripted, an answer before the body ends the connection: keep-alive off,
    // and Reset makes write() finish with end_then_reset.
    keep_alive_ = false;
    answer->mode = AnswerMode::Reset;
    write(std::move(*answer));
    return true;
  }

  void read_message() {
    // A fresh parser for each request, with a body limit of 64 MiB.
    parser_.emplace();
    parser_->body_limit(64 * 1024 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->on_request();
                     });
  }

  void on_request() {
    {
      std::lock_guard lock(shared_->mutex);
      // The connection has sent a request, so close_unused_connections leaves it alone.
      shared_->unused.erase(connection_);
    }
    http::request<http::string_body> request = parser_->release();
    if (beast::websocket::is_upgrade(request)) {
      // An upgrade is handed to the stream with the socket and is not recorded among the requests;
      // this session reads nothing more.
      shared_->stream.start(std::move(stream_), std::move(request));
      return;
    }
    RecordedRequest record{.connection = connection_,
                           .method = std::string(request.method_string()),
                           .target = std::string(request.target()),
                           .body = request.body()};
    record.headers = header_fields(header_text_);
    // Whether write() goes back to reading is taken from the client's request, such as HTTP/1.1
    // without "Connection: close".
    keep_alive_ = request.keep_alive();
    HttpAnswer answer = shared_->answer(record);
    if (answer.delay.count() > 0) {
      timer_.expires_after(answer.delay);
      // The timer's handler holds the session and the answer alive through the wait; a cancelled
      // timer sends nothing.
      timer_.async_wait([self = this->shared_from_this(),
                         answer = std::move(answer)](beast::error_code ec) mutable {
        if (!ec) self->respond(std::move(answer));
      });
      return;
    }
    respond(std::move(answer));
  }

  void respond(HttpAnswer answer) {
    switch (answer.mode) {
      case AnswerMode::Answer:
      case AnswerMode::CutOff: write(std::move(answer)); return;
      case AnswerMode::Hold: wait_for_client_to_leave(); return;
      case AnswerMode::Close: close(); return;
      case AnswerMode::Reset: reset(); return;
    }
  }

  // The answer's end first (FIN), then a reset of the body still coming: the client's next
  // write after both meets a connection closed for writing (EPIPE), as against a real server
  // that stops reading after an early answer.
  void end_then_reset() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    // The reset follows 50 ms after the FIN; the timer's error code is ignored, so it runs either
    // way.
    timer_.expires_after(std::chrono::milliseconds(50));
    timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->reset(); });
  }

  void reset() {
    // A zero linger time makes the close send RST instead of FIN.
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_);
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // A held request: whatever else the client sends is read and dropped, and the session
  // ends when the client closes the connection (or the server stops).
  void wait_for_client_to_leave() {
    // Reads the lowest layer directly, so under TLS the bytes are dropped without being decrypted.
    beast::get_lowest_layer(stream_).async_read_some(
        net::buffer(discard_),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) {
            self->close();
            return;
          }
          self->wait_for_client_to_leave();
        });
  }

  void write(HttpAnswer answer) {
    // response_ is a member because the asynchronous write still reads it after this method
    // returns.
    response_ = {};
    response_.version(11);
    response_.result(answer.status);
    // insert appends, so fields scripted twice, such as Set-Cookie, all go out in order.
    for (auto& [name, value] : answer.headers) response_.insert(name, value);
    if (answer.coding != BodyCoding::Identity) {
      response_.set(http::field::content_encoding, std::string(coding_token(answer.coding)));
    }
    response_.body() = encode_body(answer.body, answer.coding);
    response_.keep_alive(keep_alive_);
    // Content-Length is set from the encoded body here, before any cut.
    response_.prepare_payload();
    // The length stays the whole body's; what is written of it stops halfway.
    const bool cut_off = answer.mode == AnswerMode::CutOff;
    const bool then_reset = answer.mode == AnswerMode::Reset;
    // A 100-byte encoded body is announced as 100 bytes and only 50 are written.
    if (cut_off) response_.body().resize(response_.body().size() / 2);
    http::async_write(
        stream_, response_,
        [self = this->shared_from_this(), cut_off, then_reset](beast::error_code ec, std::size_t) {
          // A Reset answer ends with FIN then RST even when the write failed; an error, no
          // keep-alive or a cut-off closes; otherwise the next request on the connection is read.
          if (then_reset) {
            self->end_then_reset();
          } else if (ec || !self->keep_alive_ || cut_off) {
            self->close();
          } else {
            self->read();
          }
        });
  }

  void close() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_);
    // Shutdown before close ends with FIN, unlike reset().
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::shared_ptr<DxTradeServer::Shared> shared_;
  Stream stream_;
  std::size_t connection_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string header_text_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool keep_alive_ = true;
  // Scratch space for the input a held session drops.
  std::array<char, 512> discard_{};
};

}  // namespace

// ---- The server -----------------------------------------------------------------------------

// The io_context runs on one thread of its own, from construction until the destructor stops
// it; every session lives on it.
struct DxTradeServer::Network {
  std::optional<ssl::context> tls;  // outlives the io_context and the streams on it
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

// Binds port 0 so the system picks a free port, read back into port_; the TLS context, when asked
// for, is loaded from PEM text before any connection is accepted.
DxTradeServer::DxTradeServer(ServerOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()),
      network_(std::make_unique<Network>()) {
  if (options_.tls) {
    auto& context = network_->tls.emplace(ssl::context::tls_server);
    context.use_certificate_chain(net::buffer(options_.tls->certificate_pem));
    context.use_private_key(net::buffer(options_.tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(net::ip::make_address(options_.address), 0);
  network_->acceptor.open(endpoint.protocol());
  network_->acceptor.set_option(net::socket_base::reuse_address(true));
  network_->acceptor.bind(endpoint);
  network_->acceptor.listen();
  port_ = network_->acceptor.local_endpoint().port();
  accept_next();
  // The thread starts after the first accept is queued, so io.run() has work and does not return
  // at once.
  network_->thread = std::thread([this] { network_->io.run(); });
}

DxTradeServer::~DxTradeServer() {
  // Stopping the io_context and joining its thread comes first, so no handler runs while the
  // server is taken apart.
  network_->io.stop();
  network_->thread.join();
  // Sessions still pending are destroyed with the io_context, which closes their sockets.
  network_.reset();
}

std::string DxTradeServer::base_url() const {
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", options_.address, port_);
}

void DxTradeServer::accept_next() {
  network_->acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // An error, such as the acceptor closing, ends the chain of accepts.
    if (ec) return;
    std::size_t connection = 0;
    {
      std::lock_guard lock(shared_->mutex);
      connection = shared_->connections++;
    }
    // Wakes wait_for_connections once the count has grown.
    shared_->changed.notify_all();
    socket.set_option(tcp::no_delay(true));
    if (network_->tls) {
      std::make_shared<Session<ssl::stream<tcp::socket>>>(
          shared_, ssl::stream<tcp::socket>(std::move(socket), *network_->tls), connection)
          ->start();
    } else {
      std::make_shared<Session<tcp::socket>>(shared_, std::move(socket), connection)->start();
    }
    // The next accept is queued only after this connection's session has started.
    accept_next();
  });
}

void DxTradeServer::route(std::string method, std::string path, HttpAnswer answer) {
  // The same answer is copied out for every request to this method and path.
  route(std::move(method), std::move(path),
        [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void DxTradeServer::route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void DxTradeServer::route_sequence(std::string method, std::string path,
                                   std::vector<HttpAnswer> answers) {
  if (answers.empty()) answers.push_back(HttpAnswer::text("no answers scripted", 500));
  // The counter lives in shared state because Shared::answer calls a copy of the handler; a
  // counter inside the lambda would restart with each copy.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  route(std::move(method), std::move(path),
        [state, answers = std::move(answers)](const RecordedRequest&) {
          std::lock_guard lock(state->first);
          // Answers go out in order and the last repeats: with answers A and B, requests get A, B,
          // B, B and so on.
          std::size_t index = std::min(state->second++, answers.size() - 1);
          return answers[index];
        });
}

void DxTradeServer::route_before_body(std::string method, std::string path, HttpAnswer answer) {
  std::lock_guard lock(shared_->mutex);
  // These answers are sent as soon as the header arrives, before any body is read, and take
  // precedence over a route for the same method and path.
  shared_->before_body[{std::move(method), std::move(path)}] = std::move(answer);
}

DxtradeStream& DxTradeServer::stream() { return shared_->stream; }

std::vector<RecordedRequest> DxTradeServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  // A copy taken under the lock, so later requests do not change it.
  return shared_->requests;
}

// Compares the path without the query.
std::vector<RecordedRequest> DxTradeServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : requests()) {
    if (request.path() == path) matching.push_back(std::move(request));
  }
  return matching;
}

void DxTradeServer::clear_requests() {
  std::lock_guard lock(shared_->mutex);
  // Clears only the records; the connection count keeps growing from where it was.
  shared_->requests.clear();
}

std::size_t DxTradeServer::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

void DxTradeServer::close_unused_connections() {
  std::promise<void> closed;
  // On the server's thread, after any accept it is in the middle of.
  net::post(network_->io, [&] {
    std::map<std::size_t, std::function<void()>> closers;
    {
      std::lock_guard lock(shared_->mutex);
      // Swapping empties the map, so each closer runs once; connections accepted later register
      // anew.
      closers.swap(shared_->unused);
    }
    for (auto& [connection, close] : closers) close();
    closed.set_value();
  });
  closed.get_future().wait();
}

bool DxTradeServer::wait_for_connections(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate guards against spurious wakeups; false means the count was not reached within
  // `timeout`.
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->connections >= count; });
}

bool DxTradeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // Counts every request recorded since the last clear_requests, whatever its path.
  return shared_->changed.wait_for(lock, timeout,
                                   [&] { return shared_->requests.size() >= count; });
}

}  // namespace orvantix::fakes
