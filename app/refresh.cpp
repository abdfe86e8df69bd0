// The refresh: the day's order-history window, the three broker calls, and applying their lists.
#include "app/refresh.hpp"

#include <memory>
#include <utility>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "app/event_pump.hpp"
#include "app/page_events.hpp"
#include "app/runtime.hpp"
#include "app/session.hpp"
#include "core/diagnostics.hpp"

namespace orvantix::app {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// The zone's offset from UTC in milliseconds at the UTC instant `utc_ms`.
std::optional<std::int64_t> utc_offset_ms(const icu::TimeZone& zone, std::int64_t utc_ms) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0;
  std::int32_t dst = 0;
  zone.getOffset(static_cast<UDate>(utc_ms), false, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::int64_t{raw} + dst;
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> order_history_window(
    std::chrono::system_clock::time_point now, std::string_view zone_name) {
  using namespace std::chrono;
  const std::int64_t to_ms = time_point_cast<milliseconds>(now).time_since_epoch().count();
  const std::int64_t fallback = to_ms - 64'800'000;  // 18 hours

  // ICU, not the zone files as they lie on disk: it carries each zone's standing rule past its
  // last listed change, so a summer day decades ahead still starts at daylight-saving midnight.
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(
      icu::StringPiece(zone_name.data(), static_cast<std::int32_t>(zone_name.size())));
  const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  if (!zone || *zone == icu::TimeZone::getUnknown()) return {fallback, to_ms};

  const auto offset_now = utc_offset_ms(*zone, to_ms);
  if (!offset_now) return {fallback, to_ms};
  // The local wall time of that day's midnight, counted like UTC milliseconds.
  const std::int64_t midnight = floor_div(to_ms + *offset_now, kDayMs) * kDayMs;

  // An instant t is that midnight when t plus the offset in force at t gives it. Any change of
  // offset near midnight lies between the offsets a day either side, so those and the one at
  // midnight itself are the only candidates; none fits when the clocks skip midnight, both of
  // two fit when it occurs twice, and the earlier one wins.
  std::optional<std::int64_t> from;
  for (std::int64_t probe : {midnight - kDayMs, midnight, midnight + kDayMs}) {
    const auto candidate_offset = utc_offset_ms(*zone, probe);
    if (!candidate_offset) continue;
    const std::int64_t instant = midnight - *candidate_offset;
    if (utc_offset_ms(*zone, instant) != candidate_offset) continue;
    if (!from || instant < *from) from = instant;
  }
  return {from.value_or(fallback), to_ms};
}

RefreshedLists refresh_broker_data(core::Broker& broker, const SessionSettings& settings) {
  RefreshedLists lists;
  // A back end that answers no snapshot delivers that list on its stream; nothing to apply.
  // Each list is as old as its request: stamped before the call, a list is never taken for
  // newer than it is.
  lists.positions_taken_at = settings.steady_now();
  if (auto positions = broker.get_positions()) {
    lists.positions = std::move(*positions);
  } else {
    core::diag("[refresh] get_positions failed: {}", positions.error().display());
  }
  lists.orders_taken_at = settings.steady_now();
  if (auto orders = broker.get_orders()) {
    lists.orders = std::move(*orders);
  } else {
    core::diag("[refresh] get_orders failed: {}", orders.error().display());
  }
  auto [from, to] = order_history_window(settings.now(), settings.day_zone);
  if (auto requested = broker.request_order_history(from, to); !requested) {
    core::diag("[refresh] request_order_history failed: {}", requested.error().display());
  }
  return lists;
}

bool refresh_and_emit_state(const CommandContext& context) {
  GuiState& gui = *context.gui;
  // The generation first: a broker taken after a newer connect then carries an old mark and
  // its results are dropped, never the other way round.
  const std::uint64_t generation = gui.session.generation();
  std::shared_ptr<core::Broker> broker = gui.session.broker.get();
  if (!broker) return false;

  // Which account the fetch is for. While a switch is under way the back end may already
  // answer for the new account although the snapshot still shows the old one, so a fetch
  // begun then, or overtaken by a switch, belongs to no account for sure.
  std::optional<std::string> fetched_for;
  AccountSwitches::Mark switches;
  {
    auto state = gui.app_state.lock();
    if (*state) fetched_for = core::current_account_id(**state);
    switches = gui.account_switches.mark(state);
  }

  const SessionSettings& settings = context.session_settings();
  auto fetched =
      run_blocking([broker, &settings] { return refresh_broker_data(*broker, settings); });
  broker.reset();
  if (!fetched) {
    core::diag("[refresh] task join error: {}", fetched.error());
    // Nothing fetched, but the page is sent the state as it stands: after a switch that is its
    // only word of the account the switch made current.
    auto state = gui.app_state.lock();
    if (gui.session.is_live(generation) && *state) emit_state_update(gui, *context.shell, **state);
    return false;
  }
  RefreshedLists& lists = *fetched;

  bool orders_applied = false;
  std::string account_id;
  {
    auto state = gui.app_state.lock();
    if (!gui.session.is_live(generation)) return false;
    if ((lists.positions || lists.orders) && *state) {
      const bool same_account = gui.account_switches.none_since(switches, state) &&
                                core::current_account_id(**state) == fetched_for;
      if (!same_account) {
        // The switch's own refresh brings the lists of the account now current.
        core::diag("[refresh] lists dropped: the account changed while they were fetched");
      } else {
        account_id = fetched_for.value_or("");
        if (lists.positions) {
          apply_session_event(gui, **state,
                              core::event::Positions{account_id, std::move(*lists.positions),
                                                     lists.positions_taken_at},
                              settings);
        }
        if (lists.orders) {
          // app_state, then session.order_log_tx (released before the ledger is taken).
          journal_orders(gui, generation, account_id, *lists.orders);
          apply_session_event(
              gui, **state,
              core::event::Orders{account_id, std::move(*lists.orders), lists.orders_taken_at},
              settings);
          orders_applied = true;
        }
      }
    }
    // The whole state after a refresh, emitted in the hold its order list was applied under: a
    // stream batch applied in between would otherwise replace the list unseen.
    if (*state) emit_state_update(gui, *context.shell, **state);
  }
  return orders_applied;
}

}  // namespace orvantix::app
