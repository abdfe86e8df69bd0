// A fake DXtrade server on 127.0.0.1 (or another address): scripted HTTP routes and WebSocket
// stream on one port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fakes/body_coding.hpp"
#include "tests/fakes/dxtrade_stream.hpp"
#include "tests/fakes/test_tls.hpp"

namespace orvantix::fakes {

// What the server does once it has read a request.
enum class AnswerMode {
  Answer,  // writes the scripted answer
  Hold,    // writes nothing and keeps the connection open until the client leaves
  Close,   // closes the connection without a byte of answer
  Reset,   // resets the connection without a byte of answer
  CutOff,  // writes the answer but only the first half of its body, then closes
};

// One scripted HTTP answer.
struct HttpAnswer {
  AnswerMode mode = AnswerMode::Answer;
  unsigned status = 200;
  HeaderPairs headers;                       // sent in this order; a name may repeat (Set-Cookie)
  std::string body;                          // before coding
  BodyCoding coding = BodyCoding::Identity;  // compresses the body and sets Content-Encoding
  std::chrono::milliseconds delay{0};        // wait this long before answering

  static HttpAnswer text(std::string body, unsigned status = 200);
  static HttpAnswer json(std::string body, unsigned status = 200);
  static HttpAnswer redirect(unsigned status, std::string location);
  // The request is read and recorded, and then: no answer ever, a close, a reset.
  static HttpAnswer held();
  static HttpAnswer closed();
  static HttpAnswer reset();
  // The status and headers of a whole `body`, its length among them, and then the connection
  // closes halfway through the body.
  static HttpAnswer cut_off(std::string body, unsigned status = 200);

  HttpAnswer& header(std::string name, std::string value);
  HttpAnswer& set_cookie(std::string value);
  HttpAnswer& coded(BodyCoding body_coding);
  HttpAnswer& delayed(std::chrono::milliseconds wait);
};

// One HTTP request exactly as the server read it.
struct RecordedRequest {
  std::size_t connection = 0;  // 0 for the first accepted connection, and so on
  std::string method;
  std::string target;   // path and query as sent
  HeaderPairs headers;  // names and values as received, in order
  std::string body;

  std::string path() const;   // the target up to "?"
  std::string query() const;  // the target after "?", or empty
  // The value of the first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name were received.
  std::size_t header_count(std::string_view name) const;
  // The headers without those named (any letter case), in received order.
  HeaderPairs headers_without(std::initializer_list<std::string_view> names) const;
};

using HttpHandler = std::function<HttpAnswer(const RecordedRequest&)>;

struct ServerOptions {
  // Serve HTTPS with this identity; plain HTTP when absent.
  std::optional<TestTls> tls;
  // The IPv4 address to listen on, in the network namespace of the thread that constructs
  // the server.
  std::string address = "127.0.0.1";
};

class DxTradeServer {
 public:
  explicit DxTradeServer(ServerOptions options = {});
  ~DxTradeServer();
  DxTradeServer(const DxTradeServer&) = delete;
  DxTradeServer& operator=(const DxTradeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://ADDRESS:PORT" or "https://ADDRESS:PORT".
  std::string base_url() const;
  // The TLS identity served; its ca_pem is what a client must trust.
  const std::optional<TestTls>& tls() const { return options_.tls; }

  // The one place answers are scripted. A route is a method and a path (the target up to
  // "?"); a later route for the same pair replaces the earlier one. Requests without a route
  // get 404 with a body naming them.
  void route(std::string method, std::string path, HttpAnswer answer);
  void route(std::string method, std::string path, HttpHandler handler);
  // Answers in turn, the last one again once the others are used.
  void route_sequence(std::string method, std::string path, std::vector<HttpAnswer> answers);
  // Answered as soon as the request's header is in, as a server that refuses a body it will
  // not read (413) does: the answer is written, the connection closed, and then reset with the
  // body still coming. The request is recorded without its body.
  void route_before_body(std::string method, std::string path, HttpAnswer answer);

  // The WebSocket side: every upgrade request, on any path, is handed to this stream with
  // the connection it came on; script it there.
  DxtradeStream& stream();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // TCP connections accepted so far.
  std::size_t connections() const;
  // False when `timeout` passed before that many connections were accepted.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;
  // Closes every open connection that has not yet sent a request, as a server does at its idle
  // limit; returns once they are closed.
  void close_unused_connections();
  // False when `timeout` passed before that many requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Shared;

 private:
  void accept_next();

  ServerOptions options_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  struct Network;
  std::unique_ptr<Network> network_;
};

}  // namespace orvantix::fakes
