// GuiState: the one state object of the native side, shared by the commands and the pump.
#pragma once

#include <memory>
#include <optional>

#include "app/guarded.hpp"
#include "app/order_log.hpp"
#include "core/app_state.hpp"
#include "core/broker.hpp"
#include "core/config.hpp"

namespace orvantix::app {

// Six fields, each behind its own lock; take one at a time. The only nesting is `app_state`
// then `order_log_tx`, where refresh results are applied and their orders journaled.
struct GuiState {
  explicit GuiState(std::optional<core::Config> loaded) : config(std::move(loaded)) {}

  Guarded<bool> connected{false};
  Guarded<bool> stop_requested{false};
  // The last snapshot; kept after "disconnect" until the next "connect" replaces it.
  Guarded<std::optional<core::AppState>> app_state;
  // The configuration loaded at start-up, or none when it was missing or invalid.
  Guarded<std::optional<core::Config>> config;
  // Commands clone the pointer under the lock and call through their clone, so clearing the
  // field never pulls the object away from a call in flight.
  Guarded<std::shared_ptr<core::Broker>> broker;
  Guarded<std::optional<OrderLogSender>> order_log_tx;
};

}  // namespace orvantix::app
