// The session: its settings, its gate, storing it, telling the page, ending it, and the
// hand-off to its journal.
#include "app/session.hpp"

#include <utility>

#include "app/page_events.hpp"
#include "app/runtime.hpp"

namespace orvantix::app {

const SessionSettings& CommandContext::session_settings() const {
  static const SessionSettings defaults;
  return settings ? *settings : defaults;
}

// ---- Opening a session ------------------------------------------------------------------------

std::expected<ConnectAttempt, std::string> begin_connect(GuiState& gui) {
  switch (gui.session.lifecycle.begin_connect()) {
    case SessionLifecycle::Gate::Open: return ConnectAttempt(gui);
    case SessionLifecycle::Gate::AlreadyConnecting:
      return std::unexpected(std::string("Already connecting. Wait for the connection to finish."));
    case SessionLifecycle::Gate::AlreadyConnected: break;
  }
  return std::unexpected(std::string("Already connected. Disconnect first."));
}

ConnectAttempt::ConnectAttempt(ConnectAttempt&& other) noexcept
    : gui_(std::exchange(other.gui_, nullptr)), stored_(other.stored_) {}

namespace {

// Disconnects and releases the stored broker and shuts the stored journal down, whichever of
// them is still stored.
void take_parts_apart(GuiState& gui) {
  std::shared_ptr<core::Broker> broker = gui.session.broker.exchange(nullptr);
  std::optional<OrderLogSender> journal = gui.session.order_log_tx.exchange(std::nullopt);
  if (broker) {
    // A disconnect that did not complete changes nothing for the page.
    (void)run_blocking([broker] { broker->disconnect(); });
    broker.reset();
  }
  if (journal) {
    journal->send(OrderLogShutdown{});
    journal.reset();
  }
}

}  // namespace

ConnectAttempt::~ConnectAttempt() {
  if (!gui_) return;
  // An end that came while this connect stored its session may have found some parts not yet
  // stored. No other connect can store while this one is under way, so what is left is this
  // session's.
  if (stored_ && !gui_->session.is_live(*stored_)) take_parts_apart(*gui_);
  gui_->session.lifecycle.finish_connect(stored_);
}

StoredSession ConnectAttempt::store(const std::shared_ptr<core::Broker>& broker,
                                    const core::AppState& state, OrderLogSender journal,
                                    const SessionSettings& settings) {
  GuiState& gui = *gui_;
  StoredSession stored{.generation = gui.session.lifecycle.begin_session()};
  stored_ = stored.generation;
  gui.session.broker.set(broker);
  {
    auto snapshot = gui.app_state.lock();
    *snapshot = state;
    gui.state_generation = stored.generation;
    gui.gateway_trouble.reset();
    stored.opening_state = state_update_payload(state, next_state_number(gui));
    // The orders the session opens with: none was sent by this session, and their fills are in
    // the positions it opens with. Interactive Brokers dates its positions lists by when it
    // asked for them; DXtrade's stream by when they arrived.
    gui.closing_orders.lock()->restart(state.orders, settings.close_pending_timeout,
                                       broker->name() == "ibkr");
    gui.list_ages.clear();
  }
  gui.session.stop_requested.set(false);
  gui.session.order_log_tx.set(std::move(journal));
  return stored;
}

// ---- The journal ------------------------------------------------------------------------------

void send_to_order_logger(const OrderLogSender& sender, const std::string& account_id,
                          const std::vector<core::Order>& orders) {
  if (orders.empty()) return;
  // A journal that has ended refuses the batch; nobody is told.
  sender.send(OrderLogBatch{account_id, orders});
}

void journal_orders(GuiState& gui, std::uint64_t generation, const std::string& account_id,
                    const std::vector<core::Order>& orders) {
  auto tx = gui.session.order_log_tx.lock();
  if (*tx && gui.session.is_live(generation)) send_to_order_logger(**tx, account_id, orders);
}

// ---- Telling the page -------------------------------------------------------------------------

bool tell_connection_status(GuiState& gui, Shell& shell, bool connected,
                            const std::optional<std::string>& account, std::string_view status,
                            std::optional<std::uint64_t> only_while_live) {
  std::lock_guard telling(gui.session.status_told);
  if (only_while_live && !gui.session.is_live(*only_while_live)) return false;
  emit_connection_status(shell, connected, account, status);
  return true;
}

// ---- Ending a session -------------------------------------------------------------------------

bool end_session(const CommandContext& context, std::string_view status, const EndCause& cause) {
  GuiState& gui = *context.gui;
  auto stop_pump = [&gui] {
    gui.session.stop_requested.set(true);
    auto state = gui.app_state.lock();
    gui.gateway_trouble.reset();
  };
  // A disconnect lets a new "connect" in as soon as it begins, so it stops the pump and clears
  // the gateway's trouble first, where neither can land on the next session. A lost stream's
  // end keeps "connect" out until it is done, and must touch nothing when it ends no session.
  const bool disconnect = cause.kind == EndCause::Kind::Disconnect;
  if (disconnect) stop_pump();
  const std::optional<std::uint64_t> end = gui.session.lifecycle.begin_end(cause);
  if (!end) return false;
  if (!disconnect) stop_pump();

  take_parts_apart(gui);
  // A lost session's end that the trader's disconnect overtook (and perhaps a new session
  // after it) leaves the page to them: its "Connection lost" would come after their word.
  tell_connection_status(gui, *context.shell, false, std::nullopt, status,
                         disconnect ? std::nullopt : end);
  gui.session.lifecycle.ended(*end);
  return true;
}

}  // namespace orvantix::app
