// The Broker interface both back ends implement, and the StreamStarter an open returns.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/broker_error.hpp"
#include "core/broker_event.hpp"
#include "core/channel.hpp"
#include "core/order_request.hpp"
#include "core/records.hpp"

namespace orvantix::core {

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

// A back end's current list, or none when that back end delivers the list only on its event
// stream: a refresh then keeps what the stream sent rather than wiping it with nothing.
template <class T>
using ListSnapshot = BrokerResult<std::optional<std::vector<T>>>;

// A back end's answer to an order it took: the text for the page, and what names the order in
// its reports (the id the answer gives, the request id the back end sent it under), each absent
// when the back end has none. The page sees only the text; the session matches reports by the
// ids, never by reading the text back.
struct PlacedOrder {
  PlacedOrder() = default;
  PlacedOrder(std::string text, std::optional<std::string> order_id = std::nullopt,
              std::optional<std::string> request_id = std::nullopt)
      : text(std::move(text)), order_id(std::move(order_id)), request_id(std::move(request_id)) {}

  std::string text;
  std::optional<std::string> order_id;
  std::optional<std::string> request_id;

  bool operator==(const PlacedOrder&) const = default;
};

// The command layer holds the broker behind a shared pointer and calls any operation from
// several threads at once, so every implementation keeps its mutable parts behind its own
// locks. All but `name` may block.
class Broker {
 public:
  virtual ~Broker() = default;

  // The answer goes back to the page; the order itself returns later as an Orders event.
  virtual BrokerResult<PlacedOrder> place_order(const OrderRequest& order) = 0;
  virtual BrokerResult<std::string> cancel_order(const std::string& account_id,
                                                 const std::string& order_chain_id) = 0;
  virtual BrokerResult<std::string> close_position(const std::string& position_code,
                                                   const std::string& symbol) = 0;
  virtual BrokerResult<std::vector<DxTradeSuggest>> search_symbol(const std::string& query) = 0;
  virtual BrokerResult<Instrument> get_instrument_info(const std::string& symbol) = 0;
  virtual BrokerResult<void> switch_account(const std::string& account_id) = 0;
  virtual BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) = 0;
  virtual ListSnapshot<Position> get_positions() = 0;
  virtual ListSnapshot<Order> get_orders() = 0;
  // "dxtrade" or "ibkr".
  virtual std::string name() const = 0;
  // The span in milliseconds since the Unix epoch; the history arrives as events.
  virtual BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) = 0;
  virtual BrokerResult<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                  const std::string& destination) = 0;
  virtual BrokerResult<void> accept_short_locate(const std::string& locate_id) = 0;
  virtual BrokerResult<void> decline_short_locate(const std::string& locate_id) = 0;
  // Called once, after the event pump was asked to stop; other calls may still be running.
  virtual void disconnect() = 0;
};

// The handle of a back-end thread that ends by itself. Dropping it lets the thread go
// (a plain std::thread would end the program); join() is there for whoever must see the
// thread gone, such as a test.
class StreamThread {
 public:
  StreamThread() = default;
  // Takes over a started thread; not explicit, so a starter hands its std::thread over as it is.
  StreamThread(std::thread thread) noexcept : thread_(std::move(thread)) {}
  StreamThread(StreamThread&&) noexcept = default;
  StreamThread& operator=(StreamThread&& other) noexcept {
    if (this != &other) {
      let_go();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~StreamThread() { let_go(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }

 private:
  void let_go() noexcept {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
};

// What a started stream hands back: the receiving end of the event channel and the thread
// that feeds it. The thread is released without joining; it ends by itself, and dropping
// the handle is always safe.
struct StartedStream {
  EventReceiver events;
  StreamThread thread;
};

// A one-shot action: invoking it consumes it. It creates the event channel, starts the
// back end's threads (which own the sending ends) and yields the receiving end.
class StreamStarter {
 public:
  using Body = std::move_only_function<BrokerResult<StartedStream>()>;

  StreamStarter() = default;
  explicit StreamStarter(Body body) : body_(std::move(body)) {}
  StreamStarter(StreamStarter&&) noexcept = default;
  StreamStarter& operator=(StreamStarter&&) noexcept = default;

  BrokerResult<StartedStream> operator()() && {
    Body body = std::move(body_);
    body_ = nullptr;
    if (!body) return std::unexpected(BrokerError::config("stream already started"));
    return body();
  }

  explicit operator bool() const { return static_cast<bool>(body_); }

 private:
  Body body_;
};

// What both back-end opens return: the shared broker, the first state and the stream starter.
struct OpenedBroker {
  std::shared_ptr<Broker> broker;
  AppState state;
  StreamStarter starter;
};

}  // namespace orvantix::core
