// GuiState: the one state object of the native side, shared by the commands and the pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/account_switches.hpp"
#include "app/closing_orders.hpp"
#include "app/guarded.hpp"
#include "app/order_log.hpp"
#include "core/app_state.hpp"
#include "core/broker.hpp"
#include "core/config.hpp"

namespace orvantix::app {

// Seven fields, each behind its own lock; take one at a time. Two nestings, each with
// `app_state` outside: `app_state` then `order_log_tx`, where refresh results are applied and
// their orders journaled; `app_state` then `closing_orders`, where events are applied and
// closes judged, so the ledger and the snapshot change together. `order_log_tx` and
// `closing_orders` are never held together.
struct GuiState {
  explicit GuiState(std::optional<core::Config> loaded) : config(std::move(loaded)) {}

  Guarded<bool> connected{false};
  Guarded<bool> stop_requested{false};
  // The last snapshot; kept after "disconnect" until the next "connect" replaces it.
  Guarded<std::optional<core::AppState>> app_state;
  // Counted so a refresh can tell which account its lists belong to.
  AccountSwitches account_switches;  // guarded by app_state
  // The configuration loaded at start-up, or none when it was missing or invalid.
  Guarded<std::optional<core::Config>> config;
  // Commands clone the pointer under the lock and call through their clone, so clearing the
  // field never pulls the object away from a call in flight.
  Guarded<std::shared_ptr<core::Broker>> broker;
  Guarded<std::optional<OrderLogSender>> order_log_tx;
  // What already takes the positions off (this session's orders on their way, working
  // orders, fills the positions do not show yet), so a close sends no more than that leaves.
  // Changed with the snapshot under `app_state`; a close's answer takes it alone.
  Guarded<ClosingOrders> closing_orders;

  // Which session is live: "connect" moves it on before it stores a new session, "disconnect"
  // and the end of a lost session move it on before they tear one down. The pump and a
  // refresh note it when they start and touch the snapshot, the journal or the session only
  // while it is unchanged, so an old pump or a late refresh never reaches a newer session.
  // Read without any field's lock (an atomic, not a lock), so checking it inside `app_state`
  // or `order_log_tx` adds no lock order.
  std::atomic<std::uint64_t> session_generation{0};
  // Set while a "connect" is under way, so a second one is refused rather than racing it.
  std::atomic<bool> connecting{false};

  // The number of the last state written for the page. Moved on only under `app_state`'s lock,
  // so the numbers follow the order of the snapshots they were written from: the page keeps
  // each part of its state from the newest state it was sent, in whatever order they arrive.
  std::atomic<std::uint64_t> state_number{0};
};

}  // namespace orvantix::app
