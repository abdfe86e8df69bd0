// A Shell for command-layer tests: records every page event and close_window call, with
// bounded waits for what a test expects to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"

namespace orvantix::app::testing {

struct EmittedEvent {
  std::string name;
  std::optional<std::string> payload;  // the JSON text as emitted
  Delivery delivery = Delivery::Always;

  // The payload parsed; null for an event without one.
  nlohmann::json json() const {
    return payload ? nlohmann::json::parse(*payload) : nlohmann::json();
  }
};

// What the page holds after the "state-update"s `updates`, taken in the order given: each key
// of the state from the update with the highest "seq" that carried it, as the page keeps it
// (a partial update carries only some keys).
inline nlohmann::json page_state(const std::vector<EmittedEvent>& updates) {
  nlohmann::json state = nlohmann::json::object();
  std::map<std::string, std::uint64_t> numbers;
  for (const auto& update : updates) {
    const nlohmann::json payload = update.json();
    const auto seq = payload.at("seq").get<std::uint64_t>();
    for (const auto& [key, value] : payload.at("state").items()) {
      auto [kept, fresh] = numbers.try_emplace(key, seq);
      if (!fresh && kept->second > seq) continue;
      kept->second = seq;
      state[key] = value;
    }
  }
  return state;
}

class RecordingShell : public Shell {
 public:
  void emit(std::string_view event, std::optional<std::string> payload_json,
            Delivery delivery) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload_json), delivery});
    }
    changed_.notify_all();
  }

  void close_window() override {
    {
      std::lock_guard lock(mutex_);
      ++close_calls_;
    }
    changed_.notify_all();
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Only the events of that name, in order.
  std::vector<EmittedEvent> events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> matching;
    for (const auto& event : events_) {
      if (event.name == name) matching.push_back(event);
    }
    return matching;
  }
  // The event names in emit order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> list;
    for (const auto& event : events_) list.push_back(event.name);
    return list;
  }
  int close_calls() const {
    std::lock_guard lock(mutex_);
    return close_calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Waits until at least `count` events of that name were emitted.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<EmittedEvent>& events) {
          std::size_t seen = 0;
          for (const auto& event : events) seen += event.name == name;
          return seen >= count;
        },
        timeout);
  }
  // Waits until an event of that name satisfies `match`.
  bool wait_for(std::string_view name, const std::function<bool(const EmittedEvent&)>& match,
                std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<EmittedEvent>& events) {
          for (const auto& event : events) {
            if (event.name == name && match(event)) return true;
          }
          return false;
        },
        timeout);
  }
  // Waits until the whole record satisfies `done`.
  bool wait_until(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }
  bool wait_for_close(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return close_calls_ > 0; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  int close_calls_ = 0;
};

}  // namespace orvantix::app::testing
