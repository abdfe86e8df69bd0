// The session's shared steps: the refresh and the two session events (placeholders until built).
#include "app/session.hpp"

namespace orvantix::app {

void refresh_and_emit_state(const CommandContext&) {}

void emit_connection_status(Shell&, bool, const std::optional<std::string>&, std::string_view) {}

void emit_state_update(Shell&, const core::AppState&) {}

}  // namespace orvantix::app
