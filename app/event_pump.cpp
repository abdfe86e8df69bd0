// The event pump: the one receiver of a session's broker events, and how each event is applied.
#include "app/event_pump.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/closing_orders.hpp"
#include "app/list_ages.hpp"
#include "app/page_events.hpp"
#include "app/session.hpp"
#include "core/debug_text.hpp"
#include "core/diagnostics.hpp"
#include "core/text_cut.hpp"

namespace orvantix::app {

namespace {

// What a list event carries for its age check: its kind, its account (its own, else the
// current one) and when it was taken.
struct ListOf {
  ListKind kind;
  std::string account;
  core::event::TakenAt taken_at;
};

std::optional<ListOf> list_of(const core::AppState& snapshot, const core::BrokerEvent& event) {
  return std::visit(
      [&](const auto& e) -> std::optional<ListOf> {
        using E = std::decay_t<decltype(e)>;
        constexpr std::optional<ListKind> kind =
            std::is_same_v<E, core::event::Orders>           ? ListKind::Orders
            : std::is_same_v<E, core::event::Positions>      ? ListKind::Positions
            : std::is_same_v<E, core::event::AccountMetrics> ? std::optional(ListKind::Metrics)
                                                             : std::nullopt;
        if constexpr (kind.has_value()) {
          std::string account =
              e.account_id.empty() ? core::current_account_id(snapshot).value_or("") : e.account_id;
          return ListOf{*kind, std::move(account), e.taken_at};
        } else {
          return std::nullopt;
        }
      },
      event);
}

}  // namespace

bool apply_session_event(GuiState& gui, core::AppState& snapshot, core::BrokerEvent event,
                         const SessionSettings& settings) {
  const std::optional<ListOf> list = list_of(snapshot, event);
  if (!list) return core::apply_broker_event(snapshot, std::move(event));
  // A list taken before one already applied tells of a past the snapshot and the ledger are
  // beyond: dropped, whichever road brought it.
  if (!gui.list_ages.admit(list->kind, list->account, list->taken_at)) return false;
  auto ledger = gui.closing_orders.lock();
  if (auto* orders = std::get_if<core::event::Orders>(&event)) {
    ledger->observe_orders(orders->account_id, orders->orders, settings.steady_now(),
                           settings.now());
  }
  ClosingOrders::PositionMarks before;
  if (list->kind == ListKind::Positions) before = ledger->positions_before(snapshot);
  if (!core::apply_broker_event(snapshot, std::move(event))) return false;
  gui.list_ages.applied(list->kind, list->account, list->taken_at);
  if (list->kind == ListKind::Positions) {
    ledger->positions_applied(before, snapshot, list->taken_at, settings.steady_now());
  }
  return true;
}

namespace {

std::string optional_debug(const std::optional<std::string>& value) {
  std::string out;
  core::debug_append(out, value);
  return out;
}

// One session's receiver. Runs on one thread from start to end; its own fields are that
// thread's alone, and it takes GuiState's locks one at a time.
class Pump {
 public:
  Pump(CommandContext context, std::uint64_t generation)
      : context_(std::move(context)), gui_(*context_.gui), generation_(generation) {}

  // Stop asked, or the session is no longer the newest one. Takes stop_requested.
  bool stopped() { return gui_.session.stop_requested.get() || !gui_.session.is_live(generation_); }

  // Journal hand-off, short-locate events and apply; true when the snapshot changed. With
  // `answer_now` (an event that may replace the order list), a change is answered by an update
  // written and emitted under the same lock as the apply. Takes session.order_log_tx, then
  // app_state (and closing_orders inside it), never both of the first two at once.
  bool handle(core::BrokerEvent event, bool answer_now) {
    if (auto* link = std::get_if<core::event::GatewayLink>(&event)) {
      tell_gateway_link(*link);
      return false;
    }
    if (auto* dropped = std::get_if<core::event::ConnectionDropped>(&event)) {
      drop_reason_ = std::move(dropped->reason);
      return false;
    }
    if (auto* orders = std::get_if<core::event::Orders>(&event)) {
      journal_orders(gui_, generation_, orders->account_id, orders->orders);
    }
    if (auto* update = std::get_if<core::event::ShortLocateUpdate>(&event)) {
      emit_short_locate_update(*context_.shell, update->request);
    }
    if (auto* destinations = std::get_if<core::event::ShortLocateDestinations>(&event)) {
      emit_short_locate_destinations(*context_.shell, destinations->destinations);
    }
    // Built only for the debug lines: a quote flood must not pay for text nobody reads.
    const bool debug = core::debug_enabled();
    std::string text;
    if (debug) text = std::string(core::cut_chars(core::debug_text(event), 200));
    const core::StateSections sections = core::sections_changed_by(event);

    auto state = gui_.app_state.lock();
    if (!gui_.session.is_live(generation_)) return false;
    if (!*state) {
      core::debug_log("[gui-ws] event={} \u2014 no state to apply to", text);
      return false;
    }
    const auto before = debug ? core::current_account_id(**state) : std::nullopt;
    const bool changed =
        apply_session_event(gui_, **state, std::move(event), context_.session_settings());
    if (debug) {
      core::debug_log("[gui-ws] event={} applied={} account_before={} account_after={}", text,
                      changed, optional_debug(before),
                      optional_debug(core::current_account_id(**state)));
    }
    if (!changed) return false;
    changed_keys_ |= sections;
    if (answer_now) emit_under_lock(**state, Delivery::Always);
    return true;
  }

  // Handles one event of a burst. The page keeps its order history from the order lists it is
  // sent and each list replaces the last, so an event that changed the list is answered at
  // once, under the lock it was applied under: neither a later event of the burst nor a
  // refresh can replace the list before the page is sent it.
  void take(core::BrokerEvent event) {
    const bool replaces_orders = may_replace_orders(event);
    const bool applied = handle(std::move(event), replaces_orders);
    if (applied && replaces_orders) {
      changed_ = false;
      return;
    }
    changed_ = applied || changed_;
  }

  // The burst's one "state-update" for what changed since: every order list is sent already.
  // One that brings a list (positions, instruments, locates) goes out at once and must arrive:
  // carrying those again in every update until the next order list would cost each quote what
  // the whole state cost. One that carries only prices and figures waits for the end of the
  // frame of the last update sent (the run's wait ends with it), so a flood is drawn once a
  // frame with its newest values; the next update carries them again, so it may give way to a
  // newer one.
  void end_burst() {
    if (!changed_) return;
    constexpr core::StateSections kCarriedAgain = core::section::kPrices | core::section::kMetrics;
    const bool only_figures = (changed_keys_ & ~kCarriedAgain) == 0;
    if (only_figures && !frame_over()) return;
    changed_ = false;
    auto state = gui_.app_state.lock();
    if (gui_.session.is_live(generation_) && *state) {
      emit_under_lock(**state, only_figures ? Delivery::Replaceable : Delivery::Always);
    }
  }

  void run(core::StreamStarter starter) {
    const SessionSettings& settings = context_.session_settings();
    auto started = std::move(starter)();
    if (!started) {
      // A stream that never starts leaves a screen that looks live but never moves.
      lost();
      return;
    }
    core::EventReceiver events = std::move(started->events);
    // The back end's thread ends by itself; it is never joined.
    if (started->thread.joinable()) started->thread.detach();

    for (;;) {
      auto received = events.recv_timeout(next_wait());
      if (std::holds_alternative<core::RecvDisconnected>(received)) {
        lost();
        return;
      }
      if (std::holds_alternative<core::RecvTimeout>(received)) {
        if (stopped()) return;
        end_burst();  // a held update whose frame is over
        continue;
      }
      if (stopped()) return;
      take(std::get<core::BrokerEvent>(std::move(received)));
      // Events already waiting are applied together, for about one frame at most, so a
      // backlog is answered by one "state-update" instead of one stale update per event.
      const auto drain_until = std::chrono::steady_clock::now() + settings.burst_drain;
      while (std::chrono::steady_clock::now() < drain_until) {
        auto next = events.try_recv();
        if (!next) break;
        if (stopped()) return;
        take(std::move(*next));
      }
      end_burst();
    }
  }

 private:
  // The stream ended without a stop: its session ends as "disconnect" would, when it is still
  // the live one, in the back end's words when it said why.
  void lost() {
    if (gui_.session.stop_requested.get()) return;
    const std::string status = drop_reason_
                                   ? fmt::format("{}: {}", kStatusConnectionLost, *drop_reason_)
                                   : std::string(kStatusConnectionLost);
    end_session(context_, status, EndCause::stream_lost(generation_));
  }

  // The session stays connected while the gateway's own link is down, but its orders cannot
  // reach the market: the toolbar says so in the gateway's words beside "Connected", and
  // "Connected" alone once the link is back. Takes app_state, so the session is still the one
  // this pump belongs to when the page is told.
  void tell_gateway_link(const core::event::GatewayLink& link) {
    auto state = gui_.app_state.lock();
    if (!gui_.session.is_live(generation_) || !*state) return;
    gui_.gateway_trouble = link.trouble;
    const std::string_view status =
        link.trouble ? std::string_view(*link.trouble) : kStatusConnected;
    emit_connection_status(*context_.shell, true, core::current_account_id(**state), status);
  }

  // Whether the frame of the last "state-update" sent is over, so another may go.
  bool frame_over() const {
    const SessionSettings& settings = context_.session_settings();
    return !last_sent_ || settings.steady_now() - *last_sent_ >= settings.page_frame;
  }

  // The wait for the next event: until the frame of a held update ends, else the receive
  // time-out, after which the run looks whether it should stop.
  std::chrono::steady_clock::duration next_wait() const {
    using Duration = std::chrono::steady_clock::duration;
    const SessionSettings& settings = context_.session_settings();
    const Duration timeout = settings.pump_receive_timeout;
    if (!changed_ || !last_sent_) return timeout;
    const Duration left = *last_sent_ + settings.page_frame - settings.steady_now();
    return std::clamp(left, Duration::zero(), timeout);
  }

  // Writes the keys changed since the last update marked Always and emits them. An update
  // marked Replaceable may be dropped for a newer one, so each carries every key that changed
  // since the last update that cannot be: the newer one then holds all the dropped one did.
  // REQUIRES: app_state is held and `snapshot` is its value.
  void emit_under_lock(const core::AppState& snapshot, Delivery delivery) {
    if (core::debug_enabled()) {
      core::debug_log(
          "[gui-ws] emitting state-update: account={} metrics={} positions={} orders={}",
          optional_debug(core::current_account_id(snapshot)), snapshot.metrics.has_value(),
          snapshot.positions.size(), snapshot.orders.size());
    }
    emit_state_update(gui_, *context_.shell, snapshot, changed_keys_, delivery);
    last_sent_ = context_.session_settings().steady_now();
    if (delivery == Delivery::Always) changed_keys_ = core::section::kNone;
  }

  // The events that can put an order list into the snapshot (an Orders event; an Accounts
  // event brings the list held back for its account) or take one out of it (a switch).
  static bool may_replace_orders(const core::BrokerEvent& event) {
    return std::holds_alternative<core::event::Orders>(event) ||
           std::holds_alternative<core::event::Accounts>(event) ||
           std::holds_alternative<core::event::AccountSwitched>(event);
  }

  CommandContext context_;
  GuiState& gui_;
  std::uint64_t generation_;
  // Whether an event applied since the last "state-update" changed the snapshot: within a
  // burst, or held until the end of a frame.
  bool changed_ = false;
  // When the last "state-update" went out, by the session's steady clock; none yet.
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  // The keys changed since the last update marked Always.
  core::StateSections changed_keys_ = core::section::kNone;
  // The back end's words on why its connection is being dropped, for the lost status.
  std::optional<std::string> drop_reason_;
};

}  // namespace

void event_pump(CommandContext context, std::uint64_t generation, core::StreamStarter starter) {
  Pump(std::move(context), generation).run(std::move(starter));
}

}  // namespace orvantix::app
