// An in-process Broker for command-layer tests: records every call, answers from a script, and
// hands out a stream whose event channel the test feeds and closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/broker.hpp"

namespace orvantix::app::testing {

// One call as the broker received it: the operation's name and its arguments as text, in the
// operation's parameter order. An absent optional argument is "none"; numbers use fmt's "{}".
struct BrokerCall {
  std::string operation;
  std::vector<std::string> args;

  bool operator==(const BrokerCall&) const = default;
};

inline std::string call_arg(const std::optional<std::string>& value) {
  return value ? *value : "none";
}
inline std::string call_arg(const std::optional<double>& value) {
  return value ? fmt::format("{}", *value) : "none";
}

// Keeps a call inside the broker until the test opens it, so a test can see what runs while a
// broker call is in flight. Every wait is bounded by the caller's time-out.
class Gate {
 public:
  // Called by the broker: marks the call as arrived, then waits until `open`.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_arrived(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool open_ = false;
};

// The event channel of one scripted stream. `starter()` hands out the one-shot starter a
// back-end open returns; once something runs it, the test sends events and closes the channel
// (as a back end does when its connection is lost).
class ScriptedStream {
 public:
  ScriptedStream() : shared_(std::make_shared<Shared>()) {}

  // Running it makes the channel and yields the receiving end; `failure` makes it fail instead.
  core::StreamStarter starter(std::optional<core::BrokerError> failure = std::nullopt) {
    return core::StreamStarter(
        [shared = shared_, failure]() -> core::BrokerResult<core::StartedStream> {
          std::lock_guard lock(shared->mutex);
          ++shared->starts;
          shared->changed.notify_all();
          if (failure) return std::unexpected(*failure);
          auto [sender, receiver] = core::make_channel<core::BrokerEvent>();
          for (auto& event : shared->on_start) sender.send(std::move(event));
          shared->on_start.clear();
          shared->sender = std::move(sender);
          return core::StartedStream{std::move(receiver), std::thread()};
        });
  }

  // Events that are already queued when the starter hands the channel over.
  void send_on_start(std::vector<core::BrokerEvent> events) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_start = std::move(events);
  }

  // Waits until the starter ran.
  bool wait_started(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->starts > 0; });
  }
  int starts() {
    std::lock_guard lock(shared_->mutex);
    return shared_->starts;
  }

  // False before the start, after `close`, or once the receiving end is gone.
  bool send(core::BrokerEvent event) {
    core::EventSender sender;
    {
      std::lock_guard lock(shared_->mutex);
      sender = shared_->sender;
    }
    return sender.send(std::move(event));
  }

  // Lets go of the sending end: the receiver sees every sender gone once the queue is empty.
  void close() {
    core::EventSender sender;
    std::lock_guard lock(shared_->mutex);
    std::swap(sender, shared_->sender);
    // released here, under the lock, so a concurrent `send` never revives it
    sender.release();
  }

  // True once the receiving end was dropped (a probe send fails). Sends a Heartbeat when it
  // is still there, which changes no state.
  bool receiver_gone() { return !send(core::event::Heartbeat{}); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    std::vector<core::BrokerEvent> on_start;
    core::EventSender sender;
  };
  std::shared_ptr<Shared> shared_;
};

// Every operation records its call, then answers through its responder. A responder is
// copied out under the lock and run outside it, so one slow answer never holds up another
// call. The defaults: texts "placed", "cancelled", "closed"; empty lists; an `Instrument`
// with the asked symbol; success for the rest.
class ScriptedBroker : public core::Broker {
 public:
  template <class T>
  using Responder = std::function<T(const BrokerCall&)>;

  struct Script {
    Responder<core::BrokerResult<core::PlacedOrder>> place_order = [](const BrokerCall&) {
      return core::PlacedOrder("placed");
    };
    Responder<core::BrokerResult<std::string>> cancel_order = [](const BrokerCall&) {
      return std::string("cancelled");
    };
    Responder<core::BrokerResult<std::string>> close_position = [](const BrokerCall&) {
      return std::string("closed");
    };
    Responder<core::BrokerResult<std::vector<core::DxTradeSuggest>>> search_symbol =
        [](const BrokerCall&) { return std::vector<core::DxTradeSuggest>{}; };
    Responder<core::BrokerResult<core::Instrument>> get_instrument_info =
        [](const BrokerCall& call) { return core::Instrument{.symbol = call.args.at(0)}; };
    Responder<core::BrokerResult<void>> switch_account = [](const BrokerCall&) {
      return core::BrokerResult<void>{};
    };
    Responder<core::BrokerResult<void>> subscribe_quotes = [](const BrokerCall&) {
      return core::BrokerResult<void>{};
    };
    Responder<core::ListSnapshot<core::Position>> get_positions = [](const BrokerCall&) {
      return std::optional(std::vector<core::Position>{});
    };
    Responder<core::ListSnapshot<core::Order>> get_orders = [](const BrokerCall&) {
      return std::optional(std::vector<core::Order>{});
    };
    Responder<core::BrokerResult<void>> request_order_history = [](const BrokerCall&) {
      return core::BrokerResult<void>{};
    };
    Responder<core::BrokerResult<void>> request_short_locate = [](const BrokerCall&) {
      return core::BrokerResult<void>{};
    };
    Responder<core::BrokerResult<void>> accept_short_locate = [](const BrokerCall&) {
      return core::BrokerResult<void>{};
    };
    Responder<core::BrokerResult<void>> decline_short_locate = [](const BrokerCall&) {
      return core::BrokerResult<void>{};
    };
    Responder<void> disconnect = [](const BrokerCall&) {};
    std::string name = "scripted";
  };

  ScriptedBroker() = default;
  explicit ScriptedBroker(Script script) : script_(std::move(script)) {}

  // Changes the script under the lock; calls already answering keep their responder.
  void script(const std::function<void(Script&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(script_);
  }

  // Calls of `operation` from now on stop at the gate until the test opens it.
  std::shared_ptr<Gate> hold(const std::string& operation) {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(mutex_);
    gates_[operation] = gate;
    return gate;
  }

  // Every call so far, in arrival order; or only those of one operation.
  std::vector<BrokerCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<BrokerCall> calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::vector<BrokerCall> matching;
    for (const auto& call : calls_) {
      if (call.operation == operation) matching.push_back(call);
    }
    return matching;
  }
  // The operation names in arrival order.
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(call.operation);
    return names;
  }
  // Waits until `operation` was called at least `count` times.
  bool wait_for_calls(const std::string& operation, std::size_t count,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& call : calls_) seen += call.operation == operation;
      return seen >= count;
    });
  }

  core::BrokerResult<core::PlacedOrder> place_order(const core::OrderRequest& order) override {
    return answer(&Script::place_order, {"place_order",
                                         {order.symbol, order.side.text, order.order_type.text,
                                          fmt::format("{}", order.quantity), call_arg(order.price),
                                          order.time_in_force.text, call_arg(order.position_effect),
                                          call_arg(order.instrument_id)}});
  }
  core::BrokerResult<std::string> cancel_order(const std::string& account_id,
                                               const std::string& order_chain_id) override {
    return answer(&Script::cancel_order, {"cancel_order", {account_id, order_chain_id}});
  }
  core::BrokerResult<std::string> close_position(const std::string& position_code,
                                                 const std::string& symbol) override {
    return answer(&Script::close_position, {"close_position", {position_code, symbol}});
  }
  core::BrokerResult<std::vector<core::DxTradeSuggest>> search_symbol(
      const std::string& query) override {
    return answer(&Script::search_symbol, {"search_symbol", {query}});
  }
  core::BrokerResult<core::Instrument> get_instrument_info(const std::string& symbol) override {
    return answer(&Script::get_instrument_info, {"get_instrument_info", {symbol}});
  }
  core::BrokerResult<void> switch_account(const std::string& account_id) override {
    return answer(&Script::switch_account, {"switch_account", {account_id}});
  }
  core::BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
    return answer(&Script::subscribe_quotes, {"subscribe_quotes", symbols});
  }
  core::ListSnapshot<core::Position> get_positions() override {
    return answer(&Script::get_positions, {"get_positions", {}});
  }
  core::ListSnapshot<core::Order> get_orders() override {
    return answer(&Script::get_orders, {"get_orders", {}});
  }
  std::string name() const override {
    std::lock_guard lock(mutex_);
    return script_.name;
  }
  core::BrokerResult<void> request_order_history(std::int64_t from_ms,
                                                 std::int64_t to_ms) override {
    return answer(&Script::request_order_history,
                  {"request_order_history", {std::to_string(from_ms), std::to_string(to_ms)}});
  }
  core::BrokerResult<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                const std::string& destination) override {
    return answer(&Script::request_short_locate,
                  {"request_short_locate", {symbol, std::to_string(quantity), destination}});
  }
  core::BrokerResult<void> accept_short_locate(const std::string& locate_id) override {
    return answer(&Script::accept_short_locate, {"accept_short_locate", {locate_id}});
  }
  core::BrokerResult<void> decline_short_locate(const std::string& locate_id) override {
    return answer(&Script::decline_short_locate, {"decline_short_locate", {locate_id}});
  }
  void disconnect() override { answer(&Script::disconnect, {"disconnect", {}}); }

 private:
  template <class T>
  T answer(Responder<T> Script::*member, BrokerCall call) {
    Responder<T> responder;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      responder = script_.*member;
      if (auto it = gates_.find(call.operation); it != gates_.end()) gate = it->second;
    }
    called_.notify_all();
    if (gate) gate->pass();
    return responder(call);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable called_;
  Script script_;
  std::vector<BrokerCall> calls_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
};

// What a scripted back-end open hands back: the broker, a first state, and the stream's starter.
inline core::OpenedBroker scripted_open(std::shared_ptr<ScriptedBroker> broker,
                                        core::AppState state, ScriptedStream& stream) {
  return core::OpenedBroker{std::move(broker), std::move(state), stream.starter()};
}

}  // namespace orvantix::app::testing
