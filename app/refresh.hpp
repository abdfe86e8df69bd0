// The refresh: the back end's positions and orders fetched anew and applied to the snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/session_settings.hpp"
#include "core/broker.hpp"

namespace orvantix::app {

// The day's order-history window in milliseconds since the Unix epoch: from the midnight that
// starts `now`'s date in `zone` (the earlier instant when that midnight occurs twice) to
// `now`; `now` minus 18 hours when that midnight does not occur or the zone is unknown.
std::pair<std::int64_t, std::int64_t> order_history_window(
    std::chrono::system_clock::time_point now, std::string_view zone);

// The back end's lists: absent when the call failed (its "[refresh]" line is printed) or when
// the back end delivers that list only on its stream.
// Each list with its age: when its request went out, on the session's steady clock.
struct RefreshedLists {
  std::optional<std::vector<core::Position>> positions;
  std::optional<std::vector<core::Order>> orders;
  core::event::TakenAt positions_taken_at;
  core::event::TakenAt orders_taken_at;
};

// The three broker calls of a refresh, each made even when an earlier one failed. Blocks.
RefreshedLists refresh_broker_data(core::Broker& broker, const SessionSettings& settings);

// Fetches the lists (and asks for today's order history), applies the real ones under the
// account they were fetched for, journals the orders, and emits "state-update" whenever a
// snapshot exists. Lists are dropped when the current account changed or a switch was under
// way while they were fetched. Does nothing once the session it started in has ended or been
// replaced. True when it applied and journaled an order list. Blocks; run it on the pool.
// Takes app_state, and session.order_log_tx and closing_orders inside it (one after the
// other); holds no lock across the broker calls.
bool refresh_and_emit_state(const CommandContext& context);

}  // namespace orvantix::app
