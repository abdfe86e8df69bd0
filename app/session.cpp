// The session's shared steps: the page events, the journal hand-off, the refresh and the pump.
#include "app/session.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "app/closing_orders.hpp"
#include "app/runtime.hpp"
#include "core/debug_text.hpp"
#include "core/diagnostics.hpp"
#include "core/json_write.hpp"
#include "core/text_buffers.hpp"
#include "core/text_cut.hpp"

namespace orvantix::app {

const SessionSettings& CommandContext::session_settings() const {
  static const SessionSettings defaults;
  return settings ? *settings : defaults;
}

// ---- Page events ------------------------------------------------------------------------------

std::string connection_status_payload(bool connected, const std::optional<std::string>& account,
                                      std::string_view status) {
  std::string out;
  core::JsonWriter(out)
      .begin_object()
      .member("connected", connected)
      .member("account", account)
      .member("status", status)
      .end_object();
  return out;
}

void emit_connection_status(Shell& shell, bool connected, const std::optional<std::string>& account,
                            std::string_view status) {
  shell.emit("connection-status", connection_status_payload(connected, account, status), Delivery::Always);
}

std::string state_update_payload(const core::AppState& state, std::uint64_t seq, core::StateSections sections) {
  const bool whole = sections == core::section::kAll;
  // Room for what the last whole state took, so a large state is written without regrowing, in
  // a buffer the shell gave back once the page had an earlier one. A few keys take little.
  static std::atomic<std::size_t> last_whole_size{0};
  const std::size_t hint = whole ? last_whole_size.load(std::memory_order_relaxed) : 0;
  std::string out = core::take_text_buffer(hint + hint / 8 + 256);
  core::JsonWriter writer(out);
  writer.begin_object().member("seq", seq);
  if (!whole) writer.member("partial", true);
  writer.key("state");
  core::write_json(writer, state, sections);
  writer.end_object();
  if (whole) last_whole_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

std::uint64_t next_state_number(GuiState& gui) { return gui.state_number.fetch_add(1) + 1; }

void emit_state_update(GuiState& gui, Shell& shell, const core::AppState& snapshot) {
  shell.emit("state-update", state_update_payload(snapshot, next_state_number(gui)), Delivery::Always);
}

void emit_short_locate_update(Shell& shell, const core::ShortLocateRequest& request) {
  shell.emit("short-locate-update", core::to_json(request), Delivery::Always);
}

void emit_short_locate_destinations(Shell& shell, const std::vector<std::string>& destinations) {
  std::string out;
  core::JsonWriter(out).value(destinations);
  shell.emit("short-locate-destinations", std::move(out), Delivery::Always);
}

// ---- The journal ------------------------------------------------------------------------------

void send_to_order_logger(const OrderLogSender& sender, const std::string& account_id,
                          const std::vector<core::Order>& orders) {
  if (orders.empty()) return;
  // A journal that has ended refuses the batch; nobody is told.
  sender.send(OrderLogBatch{account_id, orders});
}

namespace {

bool is_live(GuiState& gui, std::uint64_t generation) { return gui.session_generation.load() == generation; }

}  // namespace

void journal_orders(GuiState& gui, std::uint64_t generation, const std::string& account_id,
                    const std::vector<core::Order>& orders) {
  auto tx = gui.order_log_tx.lock();
  if (*tx && is_live(gui, generation)) send_to_order_logger(**tx, account_id, orders);
}

// ---- Applying events -------------------------------------------------------------------------

bool apply_session_event(GuiState& gui, core::AppState& snapshot, core::BrokerEvent event,
                         const SessionSettings& settings) {
  if (auto* orders = std::get_if<core::event::Orders>(&event)) {
    gui.closing_orders.lock()->observe_orders(orders->account_id, orders->orders, settings.steady_now(),
                                              settings.now());
    return core::apply_broker_event(snapshot, std::move(event));
  }
  if (std::holds_alternative<core::event::Positions>(event)) {
    auto ledger = gui.closing_orders.lock();
    const ClosingOrders::PositionMarks before = ledger->positions_before(snapshot);
    const bool changed = core::apply_broker_event(snapshot, std::move(event));
    if (changed) ledger->positions_applied(before, snapshot, settings.steady_now());
    return changed;
  }
  return core::apply_broker_event(snapshot, std::move(event));
}

// ---- The refresh ------------------------------------------------------------------------------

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

std::pair<std::int64_t, std::int64_t> order_history_window(std::chrono::system_clock::time_point now,
                                                           std::string_view zone_name) {
  using namespace std::chrono;
  const std::int64_t to_ms = time_point_cast<milliseconds>(now).time_since_epoch().count();
  const std::int64_t fallback = to_ms - 64'800'000;  // 18 hours

  // ICU, not the zone files as they lie on disk: it carries each zone's standing rule past its
  // last listed change, so a summer day decades ahead still starts at daylight-saving midnight.
  const icu::UnicodeString id =
      icu::UnicodeString::fromUTF8(icu::StringPiece(zone_name.data(), static_cast<std::int32_t>(zone_name.size())));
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
  if (auto positions = broker.get_positions()) {
    lists.positions = std::move(*positions);
  } else {
    core::diag("[refresh] get_positions failed: {}", positions.error().display());
  }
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
  const std::uint64_t generation = gui.session_generation.load();
  std::shared_ptr<core::Broker> broker = gui.broker.get();
  if (!broker) return false;

  // Which account the fetch is for. While a switch is under way the back end may already
  // answer for the new account although the snapshot still shows the old one, so a fetch
  // begun then, or overtaken by a switch, belongs to no account for sure.
  std::optional<std::string> fetched_for;
  std::uint64_t switches_before = 0;
  bool switch_under_way = false;
  {
    auto state = gui.app_state.lock();
    if (*state) fetched_for = core::current_account_id(**state);
    switches_before = gui.account_switches_started.load();
    switch_under_way = gui.account_switches_under_way.load() > 0;
  }

  const SessionSettings& settings = context.session_settings();
  auto fetched = run_blocking([broker, &settings] { return refresh_broker_data(*broker, settings); });
  broker.reset();
  if (!fetched) {
    core::diag("[refresh] task join error: {}", fetched.error());
    // Nothing fetched, but the page is sent the state as it stands: after a switch that is its
    // only word of the account the switch made current.
    auto state = gui.app_state.lock();
    if (is_live(gui, generation) && *state) emit_state_update(gui, *context.shell, **state);
    return false;
  }
  RefreshedLists& lists = *fetched;

  bool orders_applied = false;
  std::string account_id;
  {
    auto state = gui.app_state.lock();
    if (!is_live(gui, generation)) return false;
    if ((lists.positions || lists.orders) && *state) {
      const bool same_account = !switch_under_way && gui.account_switches_started.load() == switches_before &&
                                core::current_account_id(**state) == fetched_for;
      if (!same_account) {
        // The switch's own refresh brings the lists of the account now current.
        core::diag("[refresh] lists dropped: the account changed while they were fetched");
      } else {
        account_id = fetched_for.value_or("");
        if (lists.positions) {
          apply_session_event(gui, **state, core::event::Positions{account_id, std::move(*lists.positions)},
                              settings);
        }
        if (lists.orders) {
          // app_state, then order_log_tx (released before the ledger is taken).
          journal_orders(gui, generation, account_id, *lists.orders);
          apply_session_event(gui, **state, core::event::Orders{account_id, std::move(*lists.orders)}, settings);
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

// ---- Ending a session -------------------------------------------------------------------------

bool end_session(const CommandContext& context, std::string_view status,
                 std::optional<std::uint64_t> only_generation) {
  GuiState& gui = *context.gui;
  if (only_generation) {
    std::uint64_t expected = *only_generation;
    if (!gui.session_generation.compare_exchange_strong(expected, expected + 1)) return false;
  } else {
    gui.session_generation.fetch_add(1);
  }
  gui.stop_requested.set(true);
  // "disconnect" marks the session closed at once. A lost session stays marked connected
  // until its parts are taken, so a "connect" let in by the flag never finds them.
  if (!only_generation) gui.connected.set(false);

  std::shared_ptr<core::Broker> broker = gui.broker.exchange(nullptr);
  std::optional<OrderLogSender> journal = gui.order_log_tx.exchange(std::nullopt);
  if (broker) {
    // A disconnect that did not complete changes nothing for the page.
    (void)run_blocking([broker] { broker->disconnect(); });
    broker.reset();
  }
  if (journal) {
    journal->send(OrderLogShutdown{});
    journal.reset();
  }
  emit_connection_status(*context.shell, false, std::nullopt, status);
  // A lost session's flag drops only after it is told, so a new session's "Connected" never
  // comes first.
  if (only_generation) gui.connected.set(false);
  return true;
}

// ---- The pump ---------------------------------------------------------------------------------

namespace {

std::string optional_debug(const std::optional<std::string>& value) {
  std::string out;
  core::debug_append(out, value);
  return out;
}

class Pump {
 public:
  Pump(CommandContext context, std::uint64_t generation)
      : context_(std::move(context)), gui_(*context_.gui), generation_(generation) {}

  // Stop asked, or the session is no longer the live one.
  bool stopped() { return gui_.stop_requested.get() || !is_live(gui_, generation_); }

  // Journal hand-off, short-locate events and apply; true when the snapshot changed. With
  // `answer_now` (an event that may replace the order list), a change is answered by an update
  // written and emitted under the same lock as the apply.
  bool handle(core::BrokerEvent event, bool answer_now) {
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
    if (!is_live(gui_, generation_)) return false;
    if (!*state) {
      core::debug_log("[gui-ws] event={} \u2014 no state to apply to", text);
      return false;
    }
    const auto before = debug ? core::current_account_id(**state) : std::nullopt;
    const bool changed = apply_session_event(gui_, **state, std::move(event), context_.session_settings());
    if (debug) {
      core::debug_log("[gui-ws] event={} applied={} account_before={} account_after={}", text, changed,
                      optional_debug(before), optional_debug(core::current_account_id(**state)));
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
  // When it carries only prices and figures, the next update carries them again, so it may
  // give way to a newer one. One that brings a list (positions, instruments, locates) must
  // arrive: carrying those again in every update until the next order list would cost each
  // quote what the whole state cost.
  void end_burst() {
    if (std::exchange(changed_, false)) {
      constexpr core::StateSections kCarriedAgain = core::section::kPrices | core::section::kMetrics;
      const Delivery delivery = (changed_keys_ & ~kCarriedAgain) != 0 ? Delivery::Always : Delivery::Replaceable;
      auto state = gui_.app_state.lock();
      if (is_live(gui_, generation_) && *state) emit_under_lock(**state, delivery);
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
      auto received = events.recv_timeout(settings.pump_receive_timeout);
      if (std::holds_alternative<core::RecvDisconnected>(received)) {
        lost();
        return;
      }
      if (std::holds_alternative<core::RecvTimeout>(received)) {
        if (stopped()) return;
        continue;
      }
      if (stopped()) return;
      take(std::get<core::BrokerEvent>(std::move(received)));
      // Events already waiting are applied together, for about one frame at most, so a
      // flood of prices costs one "state-update" per frame instead of a backlog of stale ones.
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
  // the live one.
  void lost() {
    if (gui_.stop_requested.get()) return;
    end_session(context_, kStatusConnectionLost, generation_);
  }

  // Writes the keys changed since the last update marked Always and emits them; call it under
  // `app_state`'s lock with the snapshot it holds. An update marked Replaceable may be dropped
  // for a newer one, so each carries every key that changed since the last update that cannot
  // be: the newer one then holds all the dropped one did.
  void emit_under_lock(const core::AppState& snapshot, Delivery delivery) {
    if (core::debug_enabled()) {
      core::debug_log("[gui-ws] emitting state-update: account={} metrics={} positions={} orders={}",
                      optional_debug(core::current_account_id(snapshot)), snapshot.metrics.has_value(),
                      snapshot.positions.size(), snapshot.orders.size());
    }
    context_.shell->emit("state-update", state_update_payload(snapshot, next_state_number(gui_), changed_keys_), delivery);
    if (delivery == Delivery::Always) changed_keys_ = core::section::kNone;
  }

  // The events that can put an order list into the snapshot (an Orders event; an Accounts
  // event brings the list held back for its account) or take one out of it (a switch).
  static bool may_replace_orders(const core::BrokerEvent& event) {
    return std::holds_alternative<core::event::Orders>(event) || std::holds_alternative<core::event::Accounts>(event) ||
           std::holds_alternative<core::event::AccountSwitched>(event);
  }

  CommandContext context_;
  GuiState& gui_;
  std::uint64_t generation_;
  // Within a burst: whether an event applied since the last "state-update" changed the snapshot.
  bool changed_ = false;
  // The keys changed since the last update marked Always.
  core::StateSections changed_keys_ = core::section::kNone;
};

}  // namespace

void event_pump(CommandContext context, std::uint64_t generation, core::StreamStarter starter) {
  Pump(std::move(context), generation).run(std::move(starter));
}

}  // namespace orvantix::app
