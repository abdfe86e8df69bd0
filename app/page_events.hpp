// The page events the session sends: "connection-status", "state-update" and the short-locate news.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui_state.hpp"
#include "app/shell.hpp"
#include "core/app_state.hpp"

namespace orvantix::app {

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

// The number for a state written now from the snapshot.
// REQUIRES: app_state is held.
std::uint64_t next_state_number(GuiState& gui);

// Numbers `snapshot`, writes its `sections` (the whole state by default) and emits them as one
// "state-update" with `delivery`. Emitted in the same hold as the snapshot it was written from,
// no update written after it can reach the page before it.
// REQUIRES: app_state is held and `snapshot` is its value.
void emit_state_update(GuiState& gui, Shell& shell, const core::AppState& snapshot,
                       core::StateSections sections = core::section::kAll,
                       Delivery delivery = Delivery::Always);

// "short-locate-update": the one request. "short-locate-destinations": the list of codes.
void emit_short_locate_update(Shell& shell, const core::ShortLocateRequest& request);
void emit_short_locate_destinations(Shell& shell, const std::vector<std::string>& destinations);

// The page's texts for the session's status.
inline constexpr std::string_view kStatusConnected = "Connected";
inline constexpr std::string_view kStatusDisconnected = "Disconnected";
inline constexpr std::string_view kStatusConnectionLost = "Connection lost";

}  // namespace orvantix::app
