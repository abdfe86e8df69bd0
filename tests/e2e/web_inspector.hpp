// A client of WebKitGTK's remote inspector: one WebSocket to the page of a program started
// with WEBKIT_INSPECTOR_HTTP_SERVER, speaking the inspector protocol to that page.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace orvantix::e2e {

// A free TCP port on 127.0.0.1 for the inspector server to take.
inline std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The inspector server puts each web view behind a WebPage socket whose messages go to the
// page's own target through Target.sendMessageToTarget and come back wrapped in
// Target.dispatchMessageFromTarget. This client hides that wrapping: call() and the event
// handler see the page's protocol as it is. Everything runs on the caller's thread: a call or
// pump() reads the socket until its answer comes or its time runs out.
class WebInspector {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::steady_clock;
  // Gets every event the page sends (method, params) while a call or pump() reads.
  using EventHandler = std::function<void(const std::string&, const Json&)>;

  // Connects to the first page the server at 127.0.0.1:`port` lists, and waits for its target.
  static std::expected<std::unique_ptr<WebInspector>, std::string> connect(
      std::uint16_t port, std::chrono::milliseconds limit) {
    std::unique_ptr<WebInspector> inspector(new WebInspector);
    try {
      boost::asio::ip::tcp::resolver resolver(inspector->ioc_);
      boost::asio::connect(inspector->ws_.next_layer(),
                           resolver.resolve("127.0.0.1", std::to_string(port)));
      inspector->ws_.handshake("127.0.0.1:" + std::to_string(port), "/socket/1/1/WebPage");
      inspector->ws_.text(true);
      inspector->read_next();
    } catch (const std::exception& error) {
      return std::unexpected(std::string("cannot reach the inspector: ") + error.what());
    }
    auto deadline = Clock::now() + limit;
    while (inspector->target_.empty()) {
      if (!inspector->pump_once(deadline))
        return std::unexpected("the inspector named no page target");
    }
    return inspector;
  }

  ~WebInspector() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  void on_event(EventHandler handler) { handler_ = std::move(handler); }

  // Sends one command to the page and returns its result, or the error it answered.
  std::expected<Json, std::string> call(
      const std::string& method, Json params = Json::object(),
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int id = next_id_++;
    Json inner{{"id", id}, {"method", method}, {"params", std::move(params)}};
    Json outer{{"id", next_id_++},
               {"method", "Target.sendMessageToTarget"},
               {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
    try {
      ws_.write(boost::asio::buffer(outer.dump()));
    } catch (const std::exception& error) {
      return std::unexpected(std::string("inspector write failed: ") + error.what());
    }
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto found = answers_.find(id); found != answers_.end()) {
        Json answer = std::move(found->second);
        answers_.erase(found);
        if (answer.contains("error"))
          return std::unexpected(method + ": " + answer["error"].dump());
        return answer.value("result", Json::object());
      }
      if (!pump_once(deadline)) return std::unexpected(method + ": no answer");
    }
  }

  // Runs a script in the page and returns its value (primitive values only).
  std::expected<Json, std::string> evaluate(const std::string& expression) {
    auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (!result) return result;
    if (result->value("wasThrown", false))
      return std::unexpected("the script threw: " + (*result)["result"].dump());
    return (*result)["result"].value("value", Json());
  }

  // Reads events for `span`; false when the connection failed.
  bool pump(std::chrono::milliseconds span) {
    auto deadline = Clock::now() + span;
    while (Clock::now() < deadline) {
      if (!pump_once(deadline) && failed_) return false;
    }
    return !failed_;
  }

 private:
  WebInspector() : ws_(ioc_) {}

  void read_next() {
    ws_.async_read(buffer_, [this](boost::system::error_code error, std::size_t) {
      if (error) {
        failed_ = true;
        return;
      }
      std::string text = boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      take(text);
      read_next();
    });
  }

  // Handles one message of the WebPage socket: the page's target, or a wrapped page message.
  void take(const std::string& text) {
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    std::string method = message.value("method", "");
    const Json& params = message.contains("params") ? message["params"] : Json::object();
    if (method == "Target.targetCreated") {
      const Json& info = params.value("targetInfo", Json::object());
      if (info.value("type", "") == "page" && !info.value("isProvisional", false))
        target_ = info.value("targetId", "");
    } else if (method == "Target.didCommitProvisionalTarget") {
      target_ = params.value("newTargetId", target_);
    } else if (method == "Target.dispatchMessageFromTarget") {
      Json inner = Json::parse(params.value("message", ""), nullptr, false);
      if (!inner.is_object()) return;
      if (inner.contains("id") && inner["id"].is_number_integer()) {
        int id = inner["id"].get<int>();  // read before the message moves into the map
        answers_[id] = std::move(inner);
      } else if (handler_ && inner.contains("method"))
        handler_(inner["method"].get<std::string>(), inner.value("params", Json::object()));
    }
  }

  // Runs the socket's work until one message was handled or `deadline` passed.
  bool pump_once(Clock::time_point deadline) {
    if (failed_) return false;
    ioc_.restart();
    return ioc_.run_one_until(deadline) > 0 && !failed_;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::string target_;
  int next_id_ = 1;
  std::map<int, Json> answers_;
  EventHandler handler_;
  bool failed_ = false;
};

}  // namespace orvantix::e2e
