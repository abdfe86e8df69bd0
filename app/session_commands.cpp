// The session's commands: connect, disconnect, refresh.
#include <fmt/format.h>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/order_journal.hpp"
#include "app/event_pump.hpp"
#include "app/page_events.hpp"
#include "app/refresh.hpp"
#include "app/runtime.hpp"
#include "app/session.hpp"
#include "dxtrade/connect.hpp"
#include "ibkr/connect.hpp"

namespace orvantix::app {

namespace {

// The open job: the configured back end's open with the session's settings.
core::BrokerResult<core::OpenedBroker> connect_task(core::Config config, const SessionSettings& settings) {
  if (settings.open) return settings.open(config);
  if (config.broker.broker_type == core::BrokerType::Ibkr) return ibkr::ibkr_connect(config, settings.ibkr);
  return dxtrade::dxtrade_connect(config, settings.dxtrade);
}

// Holds the "connecting" mark for one connect and gives it back on every way out.
class ConnectingMark {
 public:
  explicit ConnectingMark(GuiState& gui) : gui_(gui) {
    bool expected = false;
    held_ = gui_.connecting.compare_exchange_strong(expected, true);
  }
  ~ConnectingMark() {
    if (held_) gui_.connecting.store(false);
  }
  ConnectingMark(const ConnectingMark&) = delete;
  ConnectingMark& operator=(const ConnectingMark&) = delete;
  bool held() const { return held_; }

 private:
  GuiState& gui_;
  bool held_ = false;
};

}  // namespace

namespace commands {

CommandReply connect(const CommandContext& context, const CommandArgs&) {
  GuiState& gui = *context.gui;
  const SessionSettings& settings = context.session_settings();

  // One session at a time: a second open would replace a live broker and journal and leave
  // the first session's pump feeding the second one's screen.
  ConnectingMark mark(gui);
  if (!mark.held()) return std::unexpected(std::string("Already connecting. Wait for the connection to finish."));
  if (gui.connected.get()) return std::unexpected(std::string("Already connected. Disconnect first."));

  std::optional<core::Config> config = gui.config.get();
  if (!config) return std::unexpected(std::string("No config loaded. Press Escape to configure."));

  auto opened = broker_job([config = std::move(*config), &settings]() mutable {
    return connect_task(std::move(config), settings);
  });
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(fmt::format("Connection failed: {}", opened->error().display()));
  core::OpenedBroker session = std::move(**opened);

  // The journal before anything is stored or announced: a failure here leaves GuiState as it
  // was and lets go of the fresh back end.
  auto give_up = [&](std::string text) -> CommandReply {
    std::shared_ptr<core::Broker> broker = std::move(session.broker);
    (void)run_blocking([broker] { broker->disconnect(); });
    return std::unexpected(std::move(text));
  };
  auto path = settings.journal_path ? settings.journal_path() : orders_db_path();
  if (!path) return give_up(fmt::format("Failed to determine DB path: {}", path.error().display()));
  auto journal = settings.start_journal ? settings.start_journal(*path) : start_order_logger(*path);
  if (!journal) return give_up(fmt::format("Failed to start order logger: {}", journal.error()));

  // From here on this is the live session; anything of an earlier one stops applying.
  const std::uint64_t generation = gui.session_generation.fetch_add(1) + 1;
  const std::optional<std::string> account = core::current_account_id(session.state);
  gui.broker.set(session.broker);
  std::string opening_state;
  {
    auto state = gui.app_state.lock();
    *state = session.state;
    opening_state = state_update_payload(session.state, next_state_number(gui));
    // The orders the session opens with: none was sent by this session, and their fills are in
    // the positions it opens with.
    gui.closing_orders.lock()->restart(session.state.orders, settings.close_pending_timeout);
  }
  gui.connected.set(true);
  gui.stop_requested.set(false);
  gui.order_log_tx.set(std::move(*journal));

  emit_connection_status(*context.shell, true, account, kStatusConnected);
  // After "Connected", so outside the lock: a refresh asked for meanwhile may overtake it, and
  // the page keeps each key from the higher number.
  context.shell->emit("state-update", std::move(opening_state), Delivery::Always);

  // The open's own orders reach the journal only when the refresh brought no order list: a
  // back end whose lists come on its stream answers the refresh with none, and its initial
  // sync would never be journaled; one that lists its orders reports the same orders in both,
  // and rows without a version never replace each other.
  if (!refresh_and_emit_state(context)) {
    journal_orders(gui, generation, account.value_or(""), session.state.orders);
  }

  // The pump holds its own thread for the whole session.
  spawn_job([context, generation, starter = std::move(session.starter)]() mutable {
    // Nothing in the pump throws on purpose; should it, the line says so.
    run_job_body("the event pump", [&] { event_pump(std::move(context), generation, std::move(starter)); });
  });
  return null_reply();
}

CommandReply disconnect(const CommandContext& context, const CommandArgs&) {
  end_session(context, kStatusDisconnected);
  return null_reply();
}

CommandReply refresh(const CommandContext& context, const CommandArgs&) {
  refresh_and_emit_state(context);
  return null_reply();
}

}  // namespace commands
}  // namespace orvantix::app
