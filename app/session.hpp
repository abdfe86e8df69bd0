// The session's shared steps: the page events, the journal hand-off, the refresh and the pump.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "core/app_state.hpp"
#include "core/broker.hpp"

namespace orvantix::app {

// ---- Page events ------------------------------------------------------------------------------
// Payloads are written by our JSON writer with their keys in this order; an emit's outcome is
// the shell's business and never reaches the caller.

// "connection-status" {"connected", "account", "status"}.
std::string connection_status_payload(bool connected, const std::optional<std::string>& account,
                                      std::string_view status);
void emit_connection_status(Shell& shell, bool connected, const std::optional<std::string>& account,
                            std::string_view status);

// "state-update" {"seq", "state"}: the whole state in the ten keys the page reads, under the
// number `seq` of the snapshot it was written from. With fewer `sections`, {"seq", "partial":
// true, "state"}: only those keys, the others being as in the states the page was sent before.
// Each update reaches the page unless marked Replaceable: only one whose keys a newer update
// also carries may give way to it, and never one with an order list the page was not yet
// sent, because the page keeps its order history from every list it gets.
std::string state_update_payload(const core::AppState& state, std::uint64_t seq,
                                 core::StateSections sections = core::section::kAll);

// The number for a state written now from the snapshot; call it under `app_state`'s lock.
std::uint64_t next_state_number(GuiState& gui);

// Numbers the whole `snapshot`, writes it and emits it as one "state-update" (Always). Call it
// under `app_state`'s lock with the snapshot it holds: emitted in the same hold, no update
// written after it can reach the page before it.
void emit_state_update(GuiState& gui, Shell& shell, const core::AppState& snapshot);

// "short-locate-update": the one request. "short-locate-destinations": the list of codes.
void emit_short_locate_update(Shell& shell, const core::ShortLocateRequest& request);
void emit_short_locate_destinations(Shell& shell, const std::vector<std::string>& destinations);

// The page's texts for the session's status.
inline constexpr std::string_view kStatusConnected = "Connected";
inline constexpr std::string_view kStatusDisconnected = "Disconnected";
inline constexpr std::string_view kStatusConnectionLost = "Connection lost";

// ---- The journal ------------------------------------------------------------------------------

// One batch for the journal; nothing for an empty list. A journal that has ended is ignored.
void send_to_order_logger(const OrderLogSender& sender, const std::string& account_id,
                          const std::vector<core::Order>& orders);

// One batch for the journal of the session `generation`; nothing once that session is over.
void journal_orders(GuiState& gui, std::uint64_t generation, const std::string& account_id,
                    const std::vector<core::Order>& orders);

// ---- Applying events -------------------------------------------------------------------------

// Applies one event of the session to `snapshot` with apply_broker_event and answers what it
// answered. The close ledger sees each order batch and each change of the positions in the
// same hold and the same order as the snapshot, so it judges fills against the positions the
// snapshot shows. REQUIRES: app_state is held and `snapshot` is its value; takes
// closing_orders inside it.
bool apply_session_event(GuiState& gui, core::AppState& snapshot, core::BrokerEvent event,
                         const SessionSettings& settings);

// ---- The refresh ------------------------------------------------------------------------------

// The day's order-history window in milliseconds since the Unix epoch: from the midnight that
// starts `now`'s date in `zone` (the earlier instant when that midnight occurs twice) to
// `now`; `now` minus 18 hours when that midnight does not occur or the zone is unknown.
std::pair<std::int64_t, std::int64_t> order_history_window(std::chrono::system_clock::time_point now,
                                                           std::string_view zone);

// The back end's lists: absent when the call failed (its "[refresh]" line is printed) or when
// the back end delivers that list only on its stream.
struct RefreshedLists {
  std::optional<std::vector<core::Position>> positions;
  std::optional<std::vector<core::Order>> orders;
};

// The three broker calls of a refresh, each made even when an earlier one failed. Blocks.
RefreshedLists refresh_broker_data(core::Broker& broker, const SessionSettings& settings);

// Fetches the lists (and asks for today's order history), applies the real ones under the
// account they were fetched for, journals the orders, and emits "state-update" whenever a
// snapshot exists. Lists are dropped when the current account changed or a switch was under
// way while they were fetched. Does nothing once the session it started in has ended or been
// replaced. True when it applied and journaled an order list. Blocks; run it on the pool.
bool refresh_and_emit_state(const CommandContext& context);

// ---- The pump ---------------------------------------------------------------------------------

// The one receiver of the session `generation`'s broker events, until the stream ends or the
// session is stopped or replaced. Runs the starter, then per event: journal hand-off,
// short-locate events, apply; one "state-update" at once for each event that changed the order
// list (marked Always, so every list reaches the page), and one for the other events applied
// together, with the keys changed since the last update marked Always (itself marked
// Replaceable when those are only prices and account figures, else Always). When the stream ends while its session is still live and no
// stop was asked, ends the session as "disconnect" would and tells the page the connection was
// lost. Blocks for the session.
void event_pump(CommandContext context, std::uint64_t generation, core::StreamStarter starter);

// ---- Ending a session -------------------------------------------------------------------------

// Takes the session apart ("disconnect", or a lost connection): stop asked, not connected,
// the broker disconnected and released, the journal shut down, "connection-status"
// {false, null, status}. Moves the session generation on first, so nothing of the old session
// applies any more. With `only_generation`, does nothing unless that session is still live.
// True when it ended a session or, without `only_generation`, always.
bool end_session(const CommandContext& context, std::string_view status,
                 std::optional<std::uint64_t> only_generation = std::nullopt);

}  // namespace orvantix::app
