// The account switch: "switch_account", with the live-account guard and the refresh after it.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/page_events.hpp"
#include "app/refresh.hpp"
#include "core/diagnostics.hpp"

namespace orvantix::app::commands {

CommandReply switch_account(const CommandContext& context, const CommandArgs& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  core::debug_log("[gui-switch] switch_account called: target={}", *account_id);

  // Read anew on every call, so a saved change applies to the next switch.
  bool allow_live = false;
  {
    auto config = context.gui->config.lock();
    allow_live = *config && (*config)->account.allow_live;
  }
  if (!allow_live) {
    bool paper = false;
    {
      auto state = context.gui->app_state.lock();
      if (*state) {
        for (const auto& account : (*state)->accounts) {
          if (account.id != *account_id) continue;
          paper = account.paper_money == true;
          break;
        }
      }
    }
    if (!paper) {
      return std::unexpected(fmt::format(
          "Blocked: {} is a live account (enable Allow Live Accounts in config)", *account_id));
    }
  }

  // Noted before the broker is taken: should the session end or be replaced while the back
  // end answers, its switch must not move the newer session's account.
  const std::uint64_t generation = context.gui->session.generation();
  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();

  // From here until the snapshot follows the back end, a refresh cannot know which account its
  // lists are for: the back end may answer for either. Refreshes begun before or during the
  // switch drop their lists; the switch's own refresh below brings the new account's.
  {
    auto state = context.gui->app_state.lock();
    context.gui->account_switches.begin(state);
  }
  core::debug_log("[gui-switch] calling handle.switch_account...");
  auto switched = broker_job([&] { return broker->switch_account(*account_id); });

  // Both back ends report the switch on their stream as AccountSwitched, and the refresh
  // below applies its lists under the snapshot's current account. Should the refresh come
  // before the pump has applied that event, the new account's lists would go in under the
  // old id and the event would then clear them. The back end has taken the switch, so it is
  // applied to the snapshot here first; the event, whenever the pump applies it, then finds
  // the account already current and keeps the lists.
  const bool accepted = switched && *switched;
  bool live = true;
  {
    auto state = context.gui->app_state.lock();
    live = context.gui->session.is_live(generation);
    if (accepted && live && *state)
      core::apply_broker_event(**state, core::event::AccountSwitched{*account_id});
    context.gui->account_switches.end(state);
  }

  if (!switched) return std::unexpected(switched.error());  // nothing printed, nothing emitted
  if (!*switched) {
    std::string text = switched->error().display();
    core::debug_log("[gui-switch] switch failed: {}", text);
    // A switch that may have gone through has not failed: its text says what is known.
    if (switched->error().fate_unknown()) return std::unexpected(std::move(text));
    return std::unexpected(fmt::format("Switch failed: {}", text));
  }
  core::debug_log("[gui-switch] switch succeeded");
  if (!live) return null_reply();

  core::debug_log("[gui-switch] emitting connection-status for account={}", *account_id);
  {
    // The gateway's own link stays down, in its words, until it says it is back: a switch
    // changes nothing of it. Told under the lock the pump tells the link under, so the page
    // gets the two in the order they were decided.
    auto state = context.gui->app_state.lock();
    if (!context.gui->session.is_live(generation)) return null_reply();
    const std::optional<std::string>& trouble = context.gui->gateway_trouble;
    emit_connection_status(*context.shell, true, *account_id,
                           trouble ? std::string_view(*trouble) : kStatusConnected);
  }
  refresh_and_emit_state(context);
  return null_reply();
}

}  // namespace orvantix::app::commands
