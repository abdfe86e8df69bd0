// GuiState: the one state object of the native side, shared by the commands and the pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "app/account_switches.hpp"
#include "app/closing_orders.hpp"
#include "app/guarded.hpp"
#include "app/list_ages.hpp"
#include "app/session_state.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"

namespace orvantix::app {

// Each field behind its own lock; take one at a time. The nestings, each with the outer lock
// first, and no other:
// - `app_state` then `session.order_log_tx`, where refresh results are applied and their
//   orders journaled;
// - `app_state` then `closing_orders`, where events are applied and closes judged, so the
//   ledger and the snapshot change together (`session.order_log_tx` and `closing_orders` are
//   never held together);
// - any lock then `session.lifecycle`'s own, which takes nothing inside it ("get_state" reads
//   whether the session is connected with the snapshot);
// - `session.status_told`, taken inside no other lock, then whatever the shell's emit takes;
// - `config_file` then `config`, where a save decides the file's content.
struct GuiState {
  explicit GuiState(std::optional<core::Config> loaded) : config(std::move(loaded)) {}

  // The one session: its phase and generation, and the parts it stores (app/session_state.hpp).
  SessionState session;

  // The last snapshot; kept after "disconnect" until the next "connect" replaces it.
  Guarded<std::optional<core::AppState>> app_state;
  // Counted so a refresh can tell which account its lists belong to.
  AccountSwitches account_switches;  // guarded by app_state
  // When the newest orders, positions and metrics lists applied per account were taken, so an
  // older list that arrives later is dropped. Forgotten when a session is stored.
  ListAges list_ages;  // guarded by app_state
  // The generation of the session that stored the snapshot. An end moves the generation on
  // before it tells the page, so from then on a read knows the snapshot's session is over,
  // though a lost session stays connected until the page was told (or a disconnect overtook
  // its end).
  std::uint64_t state_generation = 0;  // guarded by app_state
  // What the gateway last said of its own link to the market while it is down, in its words;
  // none while it is up. Set by the session's pump, cleared when a session is stored or ends,
  // so a page drawn anew ("get_state") still tells the trader orders cannot reach the market.
  std::optional<std::string> gateway_trouble;  // guarded by app_state
  // What already takes the positions off (this session's orders on their way, working
  // orders, fills the positions do not show yet), so a close sends no more than that leaves.
  // Changed with the snapshot under `app_state`; a close's answer takes it alone.
  Guarded<ClosingOrders> closing_orders;
  // The configuration loaded at start-up, or none when it was missing or invalid.
  Guarded<std::optional<core::Config>> config;
  // Held by a save of the configuration file from deciding the content to writing it, so
  // saves reach the file in the order they changed `config`. Never taken inside `config`:
  // the write happens after `config` is let go, so a slow disk holds no command that reads it.
  std::mutex config_file;

  // The number of the last state written for the page (next_state_number). Moved on only under
  // `app_state`'s lock, so the numbers follow the order of the snapshots they were written
  // from: the page keeps each part of its state from the newest state it was sent, in whatever
  // order they arrive.
  std::atomic<std::uint64_t> state_number{0};  // guarded by app_state
};

}  // namespace orvantix::app
