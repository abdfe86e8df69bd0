// The session: its settings, the hand-off to its journal, and its end.
#include "app/session.hpp"

#include <memory>
#include <utility>

#include "app/page_events.hpp"
#include "app/runtime.hpp"

namespace orvantix::app {

const SessionSettings& CommandContext::session_settings() const {
  static const SessionSettings defaults;
  return settings ? *settings : defaults;
}

// ---- The journal ------------------------------------------------------------------------------

void send_to_order_logger(const OrderLogSender& sender, const std::string& account_id,
                          const std::vector<core::Order>& orders) {
  if (orders.empty()) return;
  // A journal that has ended refuses the batch; nobody is told.
  sender.send(OrderLogBatch{account_id, orders});
}

bool is_live(GuiState& gui, std::uint64_t generation) { return gui.session_generation.load() == generation; }

void journal_orders(GuiState& gui, std::uint64_t generation, const std::string& account_id,
                    const std::vector<core::Order>& orders) {
  auto tx = gui.order_log_tx.lock();
  if (*tx && is_live(gui, generation)) send_to_order_logger(**tx, account_id, orders);
}

// ---- Ending a session -------------------------------------------------------------------------

bool end_session(const CommandContext& context, std::string_view status,
                 std::optional<std::uint64_t> only_generation) {
  GuiState& gui = *context.gui;
  if (only_generation) {
    std::uint64_t expected = *only_generation;
    if (!gui.session_generation.compare_exchange_strong(expected, expected + 1)) return false;
  } else {
    gui.session_generation.fetch_add(1);
  }
  gui.stop_requested.set(true);
  // "disconnect" marks the session closed at once. A lost session stays marked connected
  // until its parts are taken, so a "connect" let in by the flag never finds them.
  if (!only_generation) gui.connected.set(false);

  std::shared_ptr<core::Broker> broker = gui.broker.exchange(nullptr);
  std::optional<OrderLogSender> journal = gui.order_log_tx.exchange(std::nullopt);
  if (broker) {
    // A disconnect that did not complete changes nothing for the page.
    (void)run_blocking([broker] { broker->disconnect(); });
    broker.reset();
  }
  if (journal) {
    journal->send(OrderLogShutdown{});
    journal.reset();
  }
  emit_connection_status(*context.shell, false, std::nullopt, status);
  // A lost session's flag drops only after it is told, so a new session's "Connected" never
  // comes first.
  if (only_generation) gui.connected.set(false);
  return true;
}

}  // namespace orvantix::app
