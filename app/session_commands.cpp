// The session's commands: connect, disconnect, refresh.
#include <fmt/format.h>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/event_pump.hpp"
#include "app/order_journal.hpp"
#include "app/page_events.hpp"
#include "app/refresh.hpp"
#include "app/runtime.hpp"
#include "app/session.hpp"
#include "dxtrade/connect.hpp"
#include "ibkr/connect.hpp"

namespace orvantix::app {

namespace {

// The open job: the configured back end's open with the session's settings.
core::BrokerResult<core::OpenedBroker> connect_task(core::Config config,
                                                    const SessionSettings& settings) {
  if (settings.open) return settings.open(config);
  if (config.broker.broker_type == core::BrokerType::Ibkr)
    return ibkr::ibkr_connect(config, settings.ibkr);
  return dxtrade::dxtrade_connect(config, settings.dxtrade);
}

}  // namespace

namespace commands {

CommandReply connect(const CommandContext& context, const CommandArgs&) {
  GuiState& gui = *context.gui;
  const SessionSettings& settings = context.session_settings();

  // Connecting from here until the command returns, whichever way it does.
  auto attempt = begin_connect(gui);
  if (!attempt) return std::unexpected(attempt.error());

  std::optional<core::Config> config = gui.config.get();
  if (!config) return std::unexpected(std::string("No config loaded. Press Escape to configure."));

  auto opened = broker_job([config = std::move(*config), &settings]() mutable {
    return connect_task(std::move(config), settings);
  });
  if (!opened) return std::unexpected(opened.error());
  if (!*opened)
    return std::unexpected(fmt::format("Connection failed: {}", opened->error().display()));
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

  // From here on this is the newest session; anything of an earlier one stops applying.
  StoredSession stored =
      attempt->store(session.broker, session.state, std::move(*journal), settings);
  const std::uint64_t generation = stored.generation;
  const std::optional<std::string> account = core::current_account_id(session.state);

  tell_connection_status(gui, *context.shell, true, account, kStatusConnected);
  // After "Connected", so outside the lock: a refresh asked for meanwhile may overtake it, and
  // the page keeps each key from the higher number.
  context.shell->emit("state-update", std::move(stored.opening_state), Delivery::Always);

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
    run_job_body("the event pump",
                 [&] { event_pump(std::move(context), generation, std::move(starter)); });
  });
  return null_reply();
}

CommandReply disconnect(const CommandContext& context, const CommandArgs&) {
  end_session(context, kStatusDisconnected, EndCause::disconnect());
  return null_reply();
}

CommandReply refresh(const CommandContext& context, const CommandArgs&) {
  refresh_and_emit_state(context);
  return null_reply();
}

}  // namespace commands
}  // namespace orvantix::app
