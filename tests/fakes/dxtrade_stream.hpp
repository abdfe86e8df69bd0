// A scripted DXtrade stream peer: the WebSocket side of the fake DXtrade server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

namespace orvantix::fakes {

using StreamRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Header fields as they came or go, in order; a name may repeat.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (any letter case), or none.
std::optional<std::string> find_header(const HeaderPairs& headers, std::string_view name);

// One thing a scripted connection does, in order.
struct StreamStep {
  enum class Kind {
    Text,       // send `data` as a text message
    Binary,     // send `data` as a binary message
    Ping,       // send a ping carrying `data`
    Pause,      // wait `pause`
    Close,      // start the closing handshake (normal closure)
    Drop,       // close the TCP connection without a close frame
    AwaitText,  // wait until the client sent one more text message, at most `pause`
    Raw,        // write `data` to the socket as it stands: frames a conforming server never sends
  };
  Kind kind;
  std::string data;
  std::chrono::milliseconds pause{0};

  static StreamStep text(std::string data) { return {Kind::Text, std::move(data)}; }
  static StreamStep binary(std::string data) { return {Kind::Binary, std::move(data)}; }
  static StreamStep ping(std::string data = "hb") { return {Kind::Ping, std::move(data)}; }
  static StreamStep wait(std::chrono::milliseconds pause) { return {Kind::Pause, {}, pause}; }
  static StreamStep close() { return {Kind::Close}; }
  static StreamStep drop() { return {Kind::Drop}; }
  static StreamStep await_text(std::chrono::milliseconds at_most) {
    return {Kind::AwaitText, {}, at_most};
  }
  static StreamStep raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
};

// What one upgrade meets.
struct StreamScript {
  std::vector<StreamStep> steps;
  // Answer the upgrade with this HTTP status instead of accepting it (0: accept).
  unsigned refuse_status = 0;
  std::string location;  // the Location header of a refusal
  // Reads nothing the client sends once the upgrade is accepted: answers no ping and no close
  // frame, and keeps the connection open until it is dropped. A server that hangs.
  bool deaf = false;
  // Beside the steps, from the accepted upgrade until the connection ends: one heartbeat frame
  // (heartbeat_frame()) every this long. Zero sends none.
  std::chrono::milliseconds heartbeat{0};
};

// What the fake saw of one upgrade request.
struct StreamUpgrade {
  std::string target;
  HeaderPairs headers;                // as received, in order
  std::vector<std::string> problems;  // departures from what a DXtrade web client sends
  std::optional<std::string> header(std::string_view name) const;  // first match, any case
};

// One frame the client sent on an accepted connection.
struct StreamClientFrame {
  enum class Kind { Text, Binary, Close, Pong };
  std::size_t connection = 0;  // 0 for the first accepted connection
  Kind kind;
  std::string data;
  std::optional<std::uint16_t> close_code;  // a Close with a status code
};

// What a conforming upgrade request looks like; checks are skipped for unset fields.
struct StreamExpectations {
  std::string path = "/client/connector";
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> cookie;
};

// The exact query a DXtrade web client sends on its connector path.
std::string connector_query();

// The problems of one upgrade request against `expected`; empty when it conforms.
std::vector<std::string> check_upgrade(const StreamRequest& request,
                                       const StreamExpectations& expected);

// Frame texts the way the server writes them.
std::string handshake_frame(std::string_view tracking_id);
// The frame the server sends to keep a quiet stream busy: a length and the padding "X", which
// decodes to no message.
std::string heartbeat_frame();
// Several envelopes in one frame, each behind its length, separated so each part reads alone.
std::string burst_frame(const std::vector<std::string>& envelopes);
// One envelope's JSON text; an empty `account_id` leaves the key out.
std::string envelope(std::string_view type, std::string_view body_json,
                     std::string_view account_id = {});

// Plays scripts on the connections handed to it and records what the clients send. Scripts are
// used one per accepted upgrade in the order added; after them the default script plays.
class DxtradeStream {
 public:
  DxtradeStream();
  ~DxtradeStream();
  DxtradeStream(const DxtradeStream&) = delete;
  DxtradeStream& operator=(const DxtradeStream&) = delete;

  void set_expectations(StreamExpectations expected);
  void add_script(StreamScript script);
  void set_default_script(StreamScript script);

  // Takes over a connection whose upgrade request has already been read; returns at once and
  // runs on the socket's own executor, which its owner keeps running on one thread.
  void start(boost::asio::ip::tcp::socket socket, StreamRequest request);
  void start(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, StreamRequest request);

  // Sends a text message on the newest open connection; false when none is open.
  bool push(std::string text);
  // Sends a ping carrying `data` on the newest open connection, behind what was pushed
  // before; false when none is open. A client answers it only once it has read all that.
  bool ping(std::string data);
  // Writes `bytes` as they stand on the newest open connection, behind what was pushed before;
  // false when none is open.
  bool push_raw(std::string bytes);
  // Drops every open connection without a close frame.
  void drop_all();

  std::vector<StreamUpgrade> upgrades() const;
  std::vector<StreamClientFrame> client_frames() const;
  std::vector<std::string> client_texts() const;
  std::size_t open_connections() const;

  // Wait until the condition holds; false when `timeout` passed first.
  bool wait_for_upgrades(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_client_frames(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_pong(std::string_view data, std::chrono::milliseconds timeout) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A listener on 127.0.0.1 that hands every connection to a DxtradeStream, over TLS when given
// a server context. For tests that need the stream without the HTTP side.
class StreamListener {
 public:
  explicit StreamListener(DxtradeStream& stream, boost::asio::ssl::context* tls = nullptr);
  ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;

 private:
  void accept_next();

  DxtradeStream& stream_;
  boost::asio::ssl::context* tls_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace orvantix::fakes
