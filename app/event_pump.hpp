// The event pump: the one receiver of a session's broker events, which it applies and sends on.
#pragma once

#include <cstdint>

#include "app/commands.hpp"
#include "app/session_settings.hpp"
#include "core/app_state.hpp"
#include "core/broker.hpp"

namespace orvantix::app {

// Applies one event of the session to `snapshot` (apply_broker_event) and returns whether the
// part of the state the page sees may have changed. A list older than one of its kind already
// applied for its account is dropped (false; see ListAges). The close ledger sees the same
// order batches and position changes, in the same order, under the same lock.
// REQUIRES: app_state is held and `snapshot` is its value. Takes closing_orders inside it.
bool apply_session_event(GuiState& gui, core::AppState& snapshot, core::BrokerEvent event,
                         const SessionSettings& settings);

// The one receiver of the session `generation`'s broker events; blocks until the stream ends
// or the session is stopped or replaced. Per event: the journal, short-locate events, then
// apply_session_event. Each changed order list reaches the page at once, in a "state-update"
// that is never dropped for a newer one; other changes are sent together, and an update of
// only prices and account figures at most once per page frame (the settings'), carrying the
// newest values. A stream that ends while its session is live and no stop was asked ends the
// session as lost.
void event_pump(CommandContext context, std::uint64_t generation, core::StreamStarter starter);

}  // namespace orvantix::app
