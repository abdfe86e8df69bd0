// The session: the hand-off to its journal, and its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "core/records.hpp"

namespace orvantix::app {

// True while the session `generation` is the live one.
bool is_live(GuiState& gui, std::uint64_t generation);

// ---- The journal ------------------------------------------------------------------------------

// One batch for the journal; nothing for an empty list. A journal that has ended is ignored.
void send_to_order_logger(const OrderLogSender& sender, const std::string& account_id,
                          const std::vector<core::Order>& orders);

// One batch for the journal of the session `generation`; nothing once that session is over.
void journal_orders(GuiState& gui, std::uint64_t generation, const std::string& account_id,
                    const std::vector<core::Order>& orders);

// ---- Ending a session -------------------------------------------------------------------------

// Takes the session apart ("disconnect", or a lost connection): stop asked, not connected,
// the broker disconnected and released, the journal shut down, "connection-status"
// {false, null, status}. Moves the session generation on first, so nothing of the old session
// applies any more. With `only_generation`, does nothing unless that session is still live.
// True when it ended a session or, without `only_generation`, always.
bool end_session(const CommandContext& context, std::string_view status,
                 std::optional<std::uint64_t> only_generation = std::nullopt);

}  // namespace orvantix::app
