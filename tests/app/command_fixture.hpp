// Running commands through the dispatcher against a scripted broker, a recording shell and an
// in-memory credential store, with a session opened by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/session_lifecycle.hpp"
#include "core/json_write.hpp"
#include "tests/app/recording_shell.hpp"
#include "tests/app/scripted_broker.hpp"

namespace orvantix::app::testing {

inline constexpr std::chrono::seconds kAnswerTimeout{10};

// Dispatches one command and waits, bounded, for its answer.
inline CommandReply invoke(const CommandContext& context, std::string_view name,
                           core::JsonValue args = core::JsonValue::object()) {
  auto answer = std::make_shared<std::promise<CommandReply>>();
  auto future = answer->get_future();
  Responder respond = [answer](CommandReply reply) { answer->set_value(std::move(reply)); };
  if (!dispatch_command(context, name, std::move(args), respond)) {
    return std::unexpected(std::string("(no such command)"));
  }
  if (future.wait_for(kAnswerTimeout) != std::future_status::ready) {
    return std::unexpected(std::string("(no answer in time)"));
  }
  return future.get();
}

// An error answer as the page sees it.
inline CommandReply refused(std::string text) { return std::unexpected(std::move(text)); }
// A text answer as the page sees it: a JSON string.
inline CommandReply text_answer(std::string_view text) {
  std::string out;
  core::JsonWriter(out).value(text);
  return out;
}

// What a "connect" that stored its session and returned leaves in `lifecycle`: a Live session,
// connected. Returns its generation.
inline std::uint64_t mark_session_live(SessionLifecycle& lifecycle) {
  lifecycle.begin_connect();
  const std::uint64_t generation = lifecycle.begin_session();
  lifecycle.finish_connect(generation);
  return generation;
}

class CommandTest : public ::testing::Test {
 protected:
  explicit CommandTest(std::optional<core::Config> config = std::nullopt)
      : gui(std::make_shared<GuiState>(std::move(config))),
        shell(std::make_shared<RecordingShell>()),
        store(std::make_shared<core::MemoryCredentialStore>()),
        broker(std::make_shared<ScriptedBroker>()), context{.gui = gui,
                                                            .shell = shell,
                                                            .credentials = store} {}

  // What "connect" leaves behind, without a back end behind it.
  void open_session(core::AppState state) {
    const std::uint64_t generation = mark_session_live(gui->session.lifecycle);
    gui->closing_orders.lock()->restart(state.orders,
                                        context.session_settings().close_pending_timeout);
    {
      auto snapshot = gui->app_state.lock();
      *snapshot = std::move(state);
      gui->list_ages.clear();
      gui->state_generation = generation;
    }
    gui->session.broker.set(broker);
  }
  // What "disconnect" leaves behind: the snapshot stays.
  void close_session() {
    gui->session.broker.set(nullptr);
    if (auto end = gui->session.lifecycle.begin_end(EndCause::disconnect()))
      gui->session.lifecycle.ended(*end);
  }

  CommandReply run(std::string_view name, core::JsonValue args = core::JsonValue::object()) {
    return invoke(context, name, std::move(args));
  }

  std::shared_ptr<GuiState> gui;
  std::shared_ptr<RecordingShell> shell;
  std::shared_ptr<core::MemoryCredentialStore> store;
  std::shared_ptr<ScriptedBroker> broker;
  CommandContext context;
};

// A snapshot with one current account.
inline core::AppState state_with_account(const std::string& id, std::optional<bool> paper = true) {
  core::AppState state = core::new_app_state();
  core::Account account{.id = id, .paper_money = paper};
  state.current_account = account;
  state.accounts = {account};
  return state;
}

}  // namespace orvantix::app::testing
