// The state and window commands: "get_state" and "close_window".
#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/page_events.hpp"
#include "app/payloads.hpp"

namespace orvantix::app::commands {

CommandReply get_state(const CommandContext& context, const CommandArgs&) {
  // One view: whether the session is connected and the snapshot are read under the snapshot's
  // lock, and a session whose end has begun is no longer shown live (a lost one stays
  // connected until the page was told, so a read answered after "Connection lost" would
  // otherwise say connected). The JSON text
  // of the whole state is written only after the lock is released, so the pump waits for the
  // copy only.
  StatePayload payload;
  {
    auto state = context.gui->app_state.lock();
    payload.connected = context.gui->session.connected() &&
                        context.gui->session.is_live(context.gui->state_generation);
    payload.state = *state;
    if (payload.connected) payload.gateway_trouble = context.gui->gateway_trouble;
    // Numbered as a state written now: an update written before it is older than it, one
    // written after it newer, whichever reaches the page first.
    if (*state) payload.seq = next_state_number(*context.gui);
  }
  if (payload.state) payload.account = core::current_account_id(*payload.state);
  return json_text(payload);
}

CommandReply close_window(const CommandContext& context, const CommandArgs&) {
  // No disconnect first: closing the window ends the process and with it every connection.
  context.shell->close_window();
  return null_reply();
}

}  // namespace orvantix::app::commands
