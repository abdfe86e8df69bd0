// A command context around a scripted back end: a recording shell, a recording journal, short
// clocks, and calls through dispatch_command with a bounded wait for the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/session_settings.hpp"
#include "core/app_state.hpp"
#include "tests/app/recording_shell.hpp"
#include "tests/app/scripted_broker.hpp"

namespace orvantix::app::testing {

using namespace std::chrono_literals;

// The journal channels the session opened, with every message they carried.
class RecordingJournal {
 public:
  std::expected<OrderLogSender, std::string> start(const std::filesystem::path& path) {
    auto [sender, receiver] = core::make_channel<OrderLogMessage>();
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    receivers_.push_back(std::move(receiver));
    return std::move(sender);
  }
  // The messages of the journal opened `index`-th, in order; drained as they are read.
  std::vector<OrderLogMessage> messages(std::size_t index = 0) {
    std::lock_guard lock(mutex_);
    auto& list = drained_[index];
    if (index < receivers_.size()) {
      while (auto message = receivers_[index].try_recv()) list.push_back(std::move(*message));
    }
    return list;
  }
  std::size_t opened() {
    std::lock_guard lock(mutex_);
    return receivers_.size();
  }
  std::vector<std::filesystem::path> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
  std::vector<OrderLogReceiver> receivers_;
  std::map<std::size_t, std::vector<OrderLogMessage>> drained_;
};

// Polls `done` until it holds or `timeout` passes; for state that has no event of its own.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline core::Config loaded_config() {
  core::Config config;
  config.broker.base_url = "http://127.0.0.1:1/";
  return config;
}

// A first state with account A1 current and one order.
inline core::AppState first_state() {
  core::AppState state = core::new_app_state();
  core::Account a1{.id = "A1", .paper_money = true};
  state.current_account = a1;
  state.accounts = {a1};
  state.connected = true;
  state.status = "Connected";
  state.orders = {core::Order{.order_id = "O-1", .version = 1}};
  return state;
}

class SessionFixture : public ::testing::Test {
 public:
  SessionFixture() {
    settings_->pump_receive_timeout = 50ms;
    settings_->open = [this](const core::Config&) -> core::BrokerResult<core::OpenedBroker> {
      opens_++;
      if (open_failure_) return std::unexpected(*open_failure_);
      return scripted_open(broker_, state_, *next_stream_);
    };
    settings_->journal_path = [] { return std::filesystem::path("/journal/orders.db"); };
    settings_->start_journal = [this](const std::filesystem::path& path) {
      return journal_.start(path);
    };
    context_ = CommandContext{std::make_shared<GuiState>(loaded_config()), shell_, settings_};
  }

  ~SessionFixture() override {
    // Let the pump of the session end before the fixture's parts go.
    context_.gui->session.stop_requested.set(true);
    stream_.close();
  }

  // Runs a command through the dispatcher and waits for its answer.
  CommandReply call(std::string_view name, core::JsonValue args = core::JsonValue::object()) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    Responder respond = [promise](CommandReply reply) { promise->set_value(std::move(reply)); };
    EXPECT_TRUE(dispatch_command(context_, name, std::move(args), respond)) << name;
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return std::unexpected(std::string("no answer"));
    }
    return answer.get();
  }

  // Connects and waits until the pump has started the stream.
  void connect_session() {
    ASSERT_EQ(call("connect"), CommandReply("null"));
    ASSERT_TRUE(stream_.wait_started(5s));
  }

  std::vector<EmittedEvent> state_updates() { return shell_->events("state-update"); }
  // The state the page holds after every update so far.
  nlohmann::json last_state() { return page_state(state_updates()); }

  std::shared_ptr<SessionSettings> settings_ = std::make_shared<SessionSettings>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<ScriptedBroker> broker_ = std::make_shared<ScriptedBroker>();
  ScriptedStream stream_;
  ScriptedStream* next_stream_ = &stream_;  // the stream the next open hands out
  core::AppState state_ = first_state();
  std::optional<core::BrokerError> open_failure_;
  std::atomic<int> opens_{0};
  RecordingJournal journal_;
  CommandContext context_;
};

}  // namespace orvantix::app::testing
