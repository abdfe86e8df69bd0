// The session's shared steps: the refresh and the two session events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "core/app_state.hpp"

namespace orvantix::app {

// Fetches the back end's positions and orders (and asks for today's order history), applies
// them under the snapshot's current account, journals the orders, and emits "state-update"
// whenever a snapshot exists. Blocks; run it on the pool.
void refresh_and_emit_state(const CommandContext& context);

// "connection-status" {connected, account, status}.
void emit_connection_status(Shell& shell, bool connected, const std::optional<std::string>& account,
                            std::string_view status);

// "state-update" {state}.
void emit_state_update(Shell& shell, const core::AppState& state);

}  // namespace orvantix::app
