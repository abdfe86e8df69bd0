// The event pump: the one receiver of a session's broker events, which it applies and sends on.
#pragma once

#include <cstdint>

#include "app/commands.hpp"
#include "app/session_settings.hpp"
#include "core/app_state.hpp"
#include "core/broker.hpp"

namespace orvantix::app {

// Applies one event of the session to `snapshot` with apply_broker_event and returns its
// result. An orders, positions or metrics list taken before one of its kind already applied
// for its account is not applied (false; see ListAges). The close ledger sees each order batch
// and each change of the positions under the same lock and in the same order as the snapshot,
// so it judges fills against the positions the snapshot shows.
// REQUIRES: app_state is held and `snapshot` is its value. Takes closing_orders inside it.
bool apply_session_event(GuiState& gui, core::AppState& snapshot, core::BrokerEvent event,
                         const SessionSettings& settings);

// The one receiver of the session `generation`'s broker events, until the stream ends or the
// session is stopped or replaced. Runs the starter, then per event: journal hand-off,
// short-locate events, apply; one "state-update" at once for each event that changed the order
// list (marked Always, so every list reaches the page), and one for the other events applied
// together, with the keys changed since the last update marked Always (itself marked
// Replaceable when those are only prices and account figures, else Always). An update of only
// prices and figures waits until the settings' page frame has passed since the last update
// sent, so a quote flood reaches the page once a frame, with the newest values. When the stream
// ends while its session is still live and no stop was asked, ends the session as
// "disconnect" would and tells the page the connection was lost. Blocks for the session.
void event_pump(CommandContext context, std::uint64_t generation, core::StreamStarter starter);

}  // namespace orvantix::app
