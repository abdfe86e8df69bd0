// Random sequences of what a session lives through around its closes (fills, partial fills,
// stale copies, positions lists from the poll and from refreshes applied in another order than
// taken, positions before and after fills, fills out of order within a batch, buys, refusals,
// answers that name the order or not, lost answers, cancels, a local clock off the server's,
// time passing), driven through the real commands, the real refresh and the real event
// application, with a small model of each back end's event shapes behind a scripted broker.
// After every step:
// - S: no close sends more than the position less what already takes it off at the broker;
// - L2: with no closing order working or on its way, every report delivered and the broker's
//   position shown, Close would send the close command's amount at once;
// - an order reported final is never counted.
// L1: once everything has arrived and the time-out has passed, Close sends what the close
// command's rules give for the position less the working closing orders.
// ORVANTIX_CLOSE_SEED=n runs that one seed alone (a failure prints its seed).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/closing_orders.hpp"
#include "app/event_pump.hpp"
#include "tests/app/command_fixture.hpp"

namespace orvantix::app::testing::close_sequences {
namespace {

using namespace std::chrono_literals;

enum class Shape { Ibkr, DxTrade };

constexpr std::chrono::milliseconds kTimeout = 15s;
constexpr double kTolerance = 1e-9;

std::string closing_side(double position) { return position > 0 ? "SELL" : "BUY"; }
std::string adding_side(double position) { return position > 0 ? "BUY" : "SELL"; }

// The close command's amount for a position and a fraction: the oracle the liveness check uses.
double rule_amount(double position, double fraction) {
  const double whole = std::abs(position);
  if (fraction >= 1) return whole;
  return std::min(std::max(1.0, std::ceil(whole * fraction)), whole);
}

struct BrokerOrder {
  enum class Status { Working, Filled, Cancelled, Rejected };
  std::string id;
  std::string request_id;
  std::string side;
  double quantity = 0;
  double filled = 0;
  bool market = true;
  Status status = Status::Working;
  std::int64_t version = 0;

  bool working() const { return status == Status::Working; }
  double remaining() const { return working() ? quantity - filled : 0; }
};

// One report on its way to the session: when it was made and which fills had been made by then.
struct Queued {
  core::Order report;
  std::chrono::milliseconds made_at;
  std::size_t fills_upto = 0;
};

// A positions list on its way: the position when it was taken, how many fills it shows, and
// when it was taken.
struct QueuedList {
  double position = 0;
  std::size_t fills_shown = 0;
  std::chrono::milliseconds taken_at{};
};

class CloseSequence {
 public:
  CloseSequence(Shape shape, std::uint32_t seed) : shape_(shape), rng_(seed) {
    settings_->close_pending_timeout = kTimeout;
    settings_->steady_now = [this] { return steady_at(now()); };
    // The local clock, up to 30 s off the server's, whose times the reports carry.
    local_clock_off_ = std::chrono::milliseconds(static_cast<int>(uniform() * 60'000) - 30'000);
    reports_name_request_ = chance(0.5);
    settings_->now = [this] { return server_now() + local_clock_off_; };
    broker_->script([this](ScriptedBroker::Script& s) {
      s.place_order = [this](const BrokerCall& call) { return on_place_order(call); };
      s.cancel_order = [this](const BrokerCall& call) { return on_cancel_order(call); };
      s.close_position = [this](const BrokerCall& call) { return on_close_position(call); };
    });

    position_ = pick({100.0, -100.0, 50.0, -70.0});
    core::AppState state = state_with_account("A1");
    state.positions = {list_entry(position_)};
    if (chance(0.3)) {
      // A stop the session starts with.
      BrokerOrder stop{
          .id = "S0", .side = closing_side(position_), .quantity = 20, .market = false};
      orders_.push_back(stop);
      state.orders = {report_of(stop, true)};
    }
    mark_session_live(gui_->session.lifecycle);
    gui_->closing_orders.lock()->restart(state.orders, kTimeout, shape_ == Shape::Ibkr);
    gui_->app_state.set(std::move(state));
    gui_->session.broker.set(broker_);
  }

  // One random step, then the invariants. False once one failed (its failure is recorded).
  bool step() {
    // The steps and how often each comes, in relative weights.
    const std::pair<double, std::function<void()>> steps[] = {
        {14,
         [&] {
           trader_close(pick({1.0, 0.5}), chance(0.25));
         }},
        {shape_ == Shape::DxTrade ? 3 : 0, [&] { trader_close_position(); }},
        {6, [&] { trader_adds(); }},
        {5, [&] { trader_places_closing_order(); }},
        {3, [&] { trader_cancels(); }},
        {12, [&] { broker_fills(); }},
        {17, [&] { deliver_reports(1 + static_cast<int>(uniform() * 3)); }},
        {8, [&] { take_positions_list(); }},
        {8, [&] { deliver_list(); }},
        {shape_ == Shape::Ibkr ? 4 : 1, [&] { trader_refreshes(); }},
        {5, [&] { deliver_stale_copy(); }},
        {16, [&] { advance(std::chrono::milliseconds(200 + static_cast<int>(uniform() * 2800))); }},
        {3, [&] { close_when_nothing_takes_it_off(); }},
        {3, [&] { settle_and_close(); }},
    };
    double total = 0;
    for (const auto& [weight, run] : steps) total += weight;
    double r = uniform() * total;
    for (const auto& [weight, run] : steps) {
      if (r < weight) {
        run();
        break;
      }
      r -= weight;
    }
    return check();
  }

  std::string log() const {
    std::string out;
    const std::size_t from = log_.size() > 40 ? log_.size() - 40 : 0;
    for (std::size_t i = from; i < log_.size(); ++i) out += fmt::format("  {}: {}\n", i, log_[i]);
    return out;
  }

 private:
  // ---- Randomness -------------------------------------------------------------------------------

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  bool chance(double p) { return uniform() < p; }
  template <class T>
  T pick(std::initializer_list<T> values) {
    return *(values.begin() +
             static_cast<std::ptrdiff_t>(uniform() * static_cast<double>(values.size())));
  }
  double some_size(double most) {
    return std::max(10.0, std::floor(uniform() * most / 10.0) * 10.0);
  }

  std::chrono::milliseconds now() const { return std::chrono::milliseconds(now_ms_.load()); }
  std::chrono::steady_clock::time_point steady_at(std::chrono::milliseconds at) const {
    return std::chrono::steady_clock::time_point{} + 1000h + at;
  }
  std::chrono::system_clock::time_point server_now() const {
    return std::chrono::system_clock::time_point{} + 480'000h + now();
  }
  void note(std::string text) {
    log_.push_back(fmt::format("[{} ms, position {}] {}", now_ms_.load(), position_, text));
  }

  // ---- The back end's words
  // -----------------------------------------------------------------------

  core::Position list_entry(double quantity) const {
    core::Position position{.account_id = "A1", .quantity = quantity, .symbol = "AAPL"};
    if (shape_ == Shape::DxTrade)
      position.position_key = core::PositionKey{.instrument_id = "1001", .position_code = "P1"};
    return position;
  }

  core::Order report_of(BrokerOrder& order, bool first) {
    using Status = BrokerOrder::Status;
    core::Order report{
        .account = "A1", .order_id = order.id, .instrument = "AAPL", .order_chain_id = order.id};
    if (shape_ == Shape::Ibkr) {
      report.side = order.side;
      report.quantity = order.quantity;
      report.order_type = order.market ? "MARKET" : "LIMIT";
      // The first open-order record may come before any status, without fill figures.
      if (first && order.working() && order.filled == 0 && chance(0.5)) {
        report.status = "PENDING";
        return report;
      }
      report.status = order.status == Status::Working     ? "WORKING"
                      : order.status == Status::Filled    ? "FILLED"
                      : order.status == Status::Cancelled ? "CANCELLED"
                                                          : "REJECTED";
    } else {
      report.version = ++order.version;
      report.quantity = order.side == "SELL" ? -order.quantity : order.quantity;
      report.side = order.side;  // the decoder fills it from the quantity's sign
      report.legs = std::vector{core::OrderLeg{.instrument = "AAPL"}};
      report.status = order.status == Status::Working     ? "WORKING"
                      : order.status == Status::Filled    ? pick({"FILLED", "COMPLETED"})
                      : order.status == Status::Cancelled ? "CANCELED"
                                                          : "REJECTED";
      if (!order.working()) report.final_status = true;
      if (reports_name_request_) report.client_order_id = order.request_id;
      if (order.filled > 0) {
        report.last_fill_time =
            std::chrono::duration_cast<std::chrono::milliseconds>(server_now().time_since_epoch())
                .count();
      }
    }
    report.filled_quantity = order.filled;
    report.remaining_quantity = order.quantity - order.filled;
    return report;
  }

  void queue_report(BrokerOrder& order, bool first = false) {
    reports_.push_back(
        Queued{.report = report_of(order, first), .made_at = now(), .fills_upto = fills_made_});
  }

  static bool is_final(const core::Order& report) {
    static const std::set<std::string> kFinal = {"FILLED", "COMPLETED", "CANCELLED", "CANCELED",
                                                 "REJECTED"};
    return report.final_status == true || kFinal.contains(report.status.value_or(""));
  }

  BrokerOrder* find_order(const std::string& id) {
    auto it = std::find_if(orders_.begin(), orders_.end(),
                           [&](const BrokerOrder& o) { return o.id == id; });
    return it == orders_.end() ? nullptr : &*it;
  }

  // What works at the broker against the position: every order of its closing side.
  double working_against_position() const {
    if (position_ == 0) return 0;
    double sum = 0;
    for (const auto& order : orders_) {
      if (order.side == closing_side(position_)) sum += order.remaining();
    }
    return sum;
  }

  // ---- Applying what arrives, as the pump and the refresh do
  // ---------------------------------------

  void apply(core::BrokerEvent event) {
    auto state = gui_->app_state.lock();
    apply_session_event(*gui_, **state, std::move(event), *settings_);
  }

  void deliver(std::vector<Queued> batch) {
    std::vector<core::Order> orders;
    for (auto& queued : batch) {
      const core::Order& report = queued.report;
      const std::string id = *report.order_id;
      if (is_final(report)) reported_final_.insert(id);
      delivered_.push_back(report);
      const double filled = report.filled_quantity.value_or(0);
      if (filled > delivered_filled_[id]) {
        const double added = filled - delivered_filled_[id];
        fills_since_list_.push_back(report.side == "SELL" ? -added : added);
        (report.side == "SELL" ? last_sell_seen_ : last_buy_seen_) = now();
        if (last_sell_seen_ && last_buy_seen_) {
          both_sides_filled_until_ = std::min(*last_sell_seen_, *last_buy_seen_) + kTimeout;
        }
        delivered_filled_[id] = filled;
        // The session has seen this fill: a list that shows it must follow within the time-out.
        list_owed_.emplace_back(queued.fills_upto, now() + kTimeout / 2);
      }
      orders.push_back(report);
    }
    // The back end dates a batch when it reads it.
    apply(core::event::Orders{"A1", std::move(orders), steady_at(now())});
  }

  void deliver_reports(int count) {
    if (reports_.empty()) return;
    // Interactive Brokers reports one order per event; DXtrade batches what changed.
    const int per_batch = shape_ == Shape::Ibkr ? 1 : count;
    std::vector<Queued> batch;
    for (int i = 0; i < per_batch && !reports_.empty(); ++i) {
      batch.push_back(std::move(reports_.front()));
      reports_.pop_front();
    }
    // A DXtrade batch may list its orders in another order than their fills were made.
    if (batch.size() > 1 && chance(0.3)) std::shuffle(batch.begin(), batch.end(), rng_);
    note(fmt::format("{} report(s) arrive, first {} {}", batch.size(),
                     *batch.front().report.order_id, *batch.front().report.status));
    deliver(std::move(batch));
  }

  // No two lists are taken at one instant.
  void take_positions_list() {
    now_ms_ += 1;
    lists_.push_back({position_, fills_made_, now()});
    note("the back end takes a positions list");
  }

  std::vector<core::Position> list_of(double position) {
    std::vector<core::Position> positions;
    if (position != 0 || (shape_ == Shape::Ibkr && chance(0.5)))
      positions.push_back(list_entry(position));
    return positions;
  }

  // What the snapshot must show now: the list taken last of those applied.
  void list_applied(const QueuedList& list) {
    if (newest_list_ && list.taken_at < newest_list_->taken_at) return;
    newest_list_ = list;
    fills_since_list_.clear();
    fills_listed_ = std::max(fills_listed_, list.fills_shown);
    std::erase_if(list_owed_, [&](const auto& owed) { return owed.first <= fills_listed_; });
  }

  // Interactive Brokers' poll lists and a refresh's may arrive in another order than they were
  // taken, each dated when it was asked for; DXtrade's stream brings its lists in order, dated
  // when they arrive.
  void deliver_list() {
    if (lists_.empty()) return;
    const std::size_t pick =
        shape_ == Shape::Ibkr
            ? static_cast<std::size_t>(uniform() * static_cast<double>(lists_.size()))
            : 0;
    QueuedList list = lists_[pick];
    lists_.erase(lists_.begin() + static_cast<std::ptrdiff_t>(pick));
    if (shape_ == Shape::DxTrade) list.taken_at = now();
    note(fmt::format("a positions list of {} taken at {} ms arrives", list.position,
                     list.taken_at.count()));
    list_applied(list);
    apply(core::event::Positions{"A1", list_of(list.position), steady_at(list.taken_at)});
  }

  // The trader's refresh. Interactive Brokers answers its lists from the gateway: the positions
  // at once, then the open orders, while the account moves on and the poll brings newer lists;
  // DXtrade answers none.
  void trader_refreshes() {
    note("Refresh");
    now_ms_ += 1;
    std::optional<QueuedList> taken;
    broker_->script([&](ScriptedBroker::Script& s) {
      s.get_positions = [&](const BrokerCall&) -> core::ListSnapshot<core::Position> {
        if (shape_ == Shape::DxTrade) return std::nullopt;
        taken = QueuedList{position_, fills_made_, now()};  // the refresh dated it a moment ago
        return std::optional(list_of(position_));
      };
      s.get_orders = [&](const BrokerCall&) -> core::ListSnapshot<core::Order> {
        if (shape_ == Shape::DxTrade) return std::nullopt;
        std::vector<core::Order> open;
        for (auto& order : orders_) {
          if (order.working()) open.push_back(report_of(order, false));
        }
        now_ms_ += 1;
        if (chance(0.5)) broker_fills();
        if (chance(0.5)) deliver_reports(1);
        if (chance(0.5)) {
          take_positions_list();
          deliver_list();
        }
        return std::optional(std::move(open));
      };
    });
    invoke(context_, "refresh");
    if (taken) {
      note(fmt::format("  ... the refresh's list of {} taken at {} ms", taken->position,
                       taken->taken_at.count()));
      list_applied(*taken);
    }
  }

  // An older copy of an order: a refresh's list taken before later reports, or a repeated one.
  void deliver_stale_copy() {
    if (delivered_.empty()) return;
    core::Order copy =
        delivered_[static_cast<std::size_t>(uniform() * static_cast<double>(delivered_.size()))];
    note(fmt::format("a stale copy of {} ({}) arrives", *copy.order_id, *copy.status));
    apply(core::event::Orders{"A1", {std::move(copy)}});
  }

  // Time passes; whatever the back end owes within the time-out arrives on time.
  void advance(std::chrono::milliseconds by) {
    const auto target = now() + by;
    for (;;) {
      std::optional<std::chrono::milliseconds> due;
      if (!reports_.empty()) due = reports_.front().made_at + kTimeout / 2;
      for (const auto& owed : list_owed_) {
        if (!due || owed.second < *due) due = owed.second;
      }
      if (!due || *due > target) break;
      now_ms_ = std::max(now(), *due).count();
      if (!reports_.empty() && reports_.front().made_at + kTimeout / 2 <= now()) {
        deliver_reports(3);
        continue;
      }
      if (lists_.empty() || lists_.back().fills_shown < fills_made_) take_positions_list();
      while (!list_owed_.empty() && !lists_.empty()) deliver_list();
    }
    now_ms_ = target.count();
    note(fmt::format("{} ms pass", by.count()));
  }

  // ---- The broker's side
  // -----------------------------------------------------------------------------

  void broker_fills() {
    std::vector<BrokerOrder*> working;
    for (auto& order : orders_) {
      if (order.working()) working.push_back(&order);
    }
    if (working.empty()) return;
    BrokerOrder& order =
        *working[static_cast<std::size_t>(uniform() * static_cast<double>(working.size()))];
    if (!order.market && chance(0.5)) return;  // a limit waits for its price
    if (chance(0.05)) {
      order.status = BrokerOrder::Status::Rejected;
      note(fmt::format("the broker rejects {}", order.id));
    } else {
      const double left = order.quantity - order.filled;
      const double fill = chance(0.3) && left > 10 ? std::floor(left / 20.0) * 10.0 : left;
      fill_order(order, fill > 0 ? fill : left);
    }
    queue_report(order);
  }

  void fill_order(BrokerOrder& order, double amount) {
    order.filled += amount;
    if (order.filled >= order.quantity - kTolerance) order.status = BrokerOrder::Status::Filled;
    position_ += order.side == "BUY" ? amount : -amount;
    ++fills_made_;
    note(fmt::format("the broker fills {} of {} {}", amount, order.id, order.side));
  }

  // The back end's answer to an order: sometimes a refusal, sometimes lost on its way back (the
  // order placed or not); the order's first report may come before the answer, and a second
  // close may be pressed while the first is still on its way.
  core::BrokerResult<core::PlacedOrder> place(const std::string& side, double quantity, bool market,
                                              bool is_close) {
    const double fate = forced_accept_ ? 1 : uniform();
    if (fate < 0.06) {
      note(fmt::format("the back end refuses {} {}", side, quantity));
      return std::unexpected(core::BrokerError::config("Order refused"));
    }
    const bool placed = fate >= 0.09;
    std::string id;
    const std::string request_id = fmt::format("req-{}", next_id_);
    if (placed) {
      if (is_close) {
        const double room = std::abs(position_) - working_against_position();
        if (position_ == 0 || side != closing_side(position_) || quantity > room + kTolerance) {
          violations_.push_back(
              fmt::format("a close of {} {} reached the broker with position {} and {} working",
                          side, quantity, position_, working_against_position()));
        }
      }
      id = std::to_string(next_id_++);
      orders_.push_back(BrokerOrder{.id = id,
                                    .request_id = request_id,
                                    .side = side,
                                    .quantity = quantity,
                                    .market = market});
      queue_report(orders_.back(), true);
      note(fmt::format("order {} placed: {} {} {}", id, side, quantity,
                       market ? "MARKET" : "LIMIT"));
    }
    if (!forced_accept_) {
      if (chance(0.3)) deliver_reports(2);
      if (is_close && nesting_ == 0 && chance(0.15)) {
        ++nesting_;
        note("Close pressed again while the first is on its way");
        const CommandReply again =
            invoke(context_, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}});
        note(again ? "  ... sent " + *again : "  ... " + again.error());
        --nesting_;
      }
    }
    if (fate < 0.12) {
      note("the answer is lost");
      lost_until_ = now() + kTimeout;
      if (chance(0.5)) throw std::runtime_error("worker lost");
      return std::unexpected(core::BrokerError::http_fate_unknown(
          "No answer from the server: the order may have been placed"));
    }
    if (shape_ == Shape::Ibkr) return core::PlacedOrder(fmt::format("Order {} submitted", id), id);
    if (chance(0.8))
      return core::PlacedOrder(fmt::format(R"({{"orderId":"{}"}})", id), id, request_id);
    return core::PlacedOrder("{}", std::nullopt, request_id);
  }

  core::BrokerResult<core::PlacedOrder> on_place_order(const BrokerCall& call) {
    // A close command sends "DAY"; the trader's own orders here are "GTC".
    const bool is_close = call.args.at(5) == "DAY";
    double quantity = std::stod(call.args.at(3));
    if (is_close) sent_closes_.push_back(quantity);
    return place(call.args.at(1), quantity, call.args.at(2) == "MARKET", is_close);
  }

  core::BrokerResult<std::string> on_close_position(const BrokerCall&) {
    // The server closes the whole position as it stands there, by a market order of its own.
    if (position_ == 0) return std::unexpected(core::BrokerError::http("No position"));
    if (working_against_position() > kTolerance) {
      violations_.push_back(
          fmt::format("a close of the whole position reached the broker with {} working",
                      working_against_position()));
    }
    const double whole = std::abs(position_);
    auto answer = place(closing_side(position_), whole, true, false);
    if (!answer) return std::unexpected(answer.error());
    return std::string("{}");
  }

  core::BrokerResult<std::string> on_cancel_order(const BrokerCall& call) {
    BrokerOrder* order = find_order(call.args.at(1));
    if (!order || !order->working())
      return std::unexpected(core::BrokerError::config("Order is not working"));
    order->status = BrokerOrder::Status::Cancelled;
    queue_report(*order);
    note(fmt::format("the broker cancels {}", order->id));
    return fmt::format("Order {} cancelled", order->id);
  }

  // ---- The trader
  // ---------------------------------------------------------------------------------

  CommandReply trader_close(double fraction, bool priced) {
    core::JsonValue args = {{"symbol", "AAPL"}, {"fraction", fraction}};
    if (priced) args["price"] = 150.0;
    note(fmt::format("Close {} {}", fraction, priced ? "at a price" : "at market"));
    CommandReply reply = invoke(context_, "close_symbol_position", args);
    note(reply ? "  ... answered " + *reply : "  ... " + reply.error());
    return reply;
  }

  void trader_close_position() {
    note("close_position");
    CommandReply reply =
        invoke(context_, "close_position", {{"positionCode", "P1"}, {"symbol", "AAPL"}});
    note(reply ? "  ... answered " + *reply : "  ... " + reply.error());
  }

  void trader_adds() {
    const std::string side = position_ == 0 ? pick({"BUY", "SELL"}) : adding_side(position_);
    const double quantity = some_size(100);
    note(fmt::format("the trader adds {} {}", side, quantity));
    invoke(context_, "place_order",
           {{"symbol", "AAPL"},
            {"side", side},
            {"orderType", "MARKET"},
            {"quantity", quantity},
            {"tif", "GTC"}});
  }

  // A stop or take-profit of the trader's, never larger than what is left of the position.
  void trader_places_closing_order() {
    if (position_ == 0) return;
    const double room = std::abs(position_) - working_against_position();
    if (room < 10) return;
    const double quantity = some_size(room);
    note(fmt::format("the trader places a resting {} {}", closing_side(position_), quantity));
    invoke(context_, "place_order",
           {{"symbol", "AAPL"},
            {"side", closing_side(position_)},
            {"orderType", "LIMIT"},
            {"quantity", quantity},
            {"price", 150.0},
            {"tif", "GTC"}});
  }

  void trader_cancels() {
    std::vector<std::string> resting;
    for (const auto& order : orders_) {
      if (order.working() && !order.market) resting.push_back(order.id);
    }
    if (resting.empty()) return;
    const std::string id =
        resting[static_cast<std::size_t>(uniform() * static_cast<double>(resting.size()))];
    note("the trader cancels " + id);
    invoke(context_, "cancel_order", {{"orderChainId", id}});
  }

  // Everything arrives, market orders fill, the time-out passes; then Close sends what the rules
  // give for the position less the orders working against it.
  void settle_and_close() {
    note("everything settles");
    for (auto& order : orders_) {
      if (order.working() && order.market) {
        fill_order(order, order.quantity - order.filled);
        queue_report(order);
      }
    }
    while (!reports_.empty()) deliver_reports(3);
    take_positions_list();
    while (!lists_.empty()) deliver_list();
    advance(kTimeout + 1s);

    const double fraction = pick({1.0, 0.5});
    const double room = std::abs(position_) - working_against_position();
    const double expected =
        position_ == 0 || room <= kTolerance ? 0 : std::min(rule_amount(position_, fraction), room);
    const std::size_t sent_before = sent_closes_.size();
    forced_accept_ = true;
    const CommandReply reply = trader_close(fraction, false);
    forced_accept_ = false;
    if (expected > 0) {
      if (!reply || sent_closes_.size() != sent_before + 1 ||
          std::abs(sent_closes_.back() - expected) > kTolerance) {
        violations_.push_back(
            fmt::format("settled with position {} and {} working, Close {} should send {}",
                        position_, working_against_position(), fraction, expected));
      }
    } else if (reply || sent_closes_.size() != sent_before) {
      violations_.push_back(
          fmt::format("settled with position {} and {} working, Close {} should send nothing",
                      position_, working_against_position(), fraction));
    }
  }

  // ---- The invariants
  // -----------------------------------------------------------------------------

  double shown_position() {
    auto state = gui_->app_state.get();
    for (const auto& position : state->positions) {
      if (position.symbol == "AAPL") return position.quantity.value_or(0);
    }
    return 0;
  }

  // Nothing takes the position off at the broker or on its way there, the session has every
  // report, and it shows the broker's position in a list that shows every fill and came after
  // their reports. (A list that came before some of them shows them too when the position moved
  // by their sum, and the ledger sees that.) With DXtrade, whose lists are dated when they
  // arrive, only while the session has not seen fills of both sides within the time-out: a
  // sell and a buy that add up to nothing such a list cannot tell shown from not, and they
  // count until the time-out.
  bool nothing_takes_it_off() {
    // A list dated when it arrives cannot tell fills it shows from fills it does not when some
    // of them add up to nothing.
    if (shape_ == Shape::DxTrade && now() < both_sides_filled_until_) return false;
    return position_ != 0 && working_against_position() <= kTolerance && reports_.empty() &&
           now() >= lost_until_ && std::abs(shown_position() - position_) <= kTolerance &&
           fills_since_list_.empty() && newest_list_ && newest_list_->fills_shown == fills_made_;
  }

  // L2 through the command itself.
  void close_when_nothing_takes_it_off() {
    if (!nothing_takes_it_off()) return;
    const double fraction = pick({1.0, 0.5});
    const std::size_t sent_before = sent_closes_.size();
    forced_accept_ = true;
    const CommandReply reply = trader_close(fraction, false);
    forced_accept_ = false;
    if (!reply || sent_closes_.size() != sent_before + 1 ||
        std::abs(sent_closes_.back() - rule_amount(position_, fraction)) > kTolerance) {
      violations_.push_back(
          fmt::format("L2: with position {} shown and nothing working, Close {} should send {}",
                      position_, fraction, rule_amount(position_, fraction)));
    }
  }

  bool check() {
    // The snapshot shows the list taken last of those applied.
    if (newest_list_ && std::abs(shown_position() - newest_list_->position) > kTolerance) {
      violations_.push_back(
          fmt::format("the snapshot shows {}, the newest list taken (at {} ms) {}",
                      shown_position(), newest_list_->taken_at.count(), newest_list_->position));
    }
    // L2: the ledger leaves nothing out.
    if (nothing_takes_it_off()) {
      const CloseTaken taken = gui_->closing_orders.lock()->taken(
          CloseKey{"A1", "AAPL", closing_side(position_)}, settings_->steady_now());
      if (taken.total() > kTolerance) {
        violations_.push_back(fmt::format(
            "L2: with position {} shown and nothing working, a close would leave out {} "
            "(on its way {}, closing {}, resting {}, unshown {})",
            position_, taken.total(), taken.in_flight, taken.closing, taken.resting,
            taken.unshown));
      }
    }
    for (const char* side : {"SELL", "BUY"}) {
      for (const auto& key :
           gui_->closing_orders.lock()->working_orders(CloseKey{"A1", "AAPL", side})) {
        if (reported_final_.contains(key))
          violations_.push_back("order " + key + " reported final is counted");
      }
    }
    if (violations_.empty()) return true;
    for (const auto& violation : violations_) ADD_FAILURE() << violation << "\n" << log();
    return false;
  }

  Shape shape_;
  std::mt19937 rng_;
  std::atomic<std::int64_t> now_ms_{0};

  std::shared_ptr<GuiState> gui_ = std::make_shared<GuiState>(std::nullopt);
  std::shared_ptr<SessionSettings> settings_ = std::make_shared<SessionSettings>();
  std::shared_ptr<ScriptedBroker> broker_ = std::make_shared<ScriptedBroker>();
  CommandContext context_{
      .gui = gui_, .shell = std::make_shared<RecordingShell>(), .settings = settings_};

  // The broker's truth.
  double position_ = 0;
  std::vector<BrokerOrder> orders_;
  int next_id_ = 1;
  std::size_t fills_made_ = 0;

  // What is on its way to the session, and what it has seen.
  std::deque<Queued> reports_;
  std::deque<QueuedList> lists_;
  std::vector<core::Order> delivered_;
  std::map<std::string, double> delivered_filled_;
  std::set<std::string> reported_final_;
  std::size_t fills_listed_ = 0;
  // For each fill the session has seen: by when a positions list showing it must arrive.
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> list_owed_;

  std::optional<QueuedList> newest_list_;
  std::vector<double> fills_since_list_;  // signed, as the session saw them after the newest list
  std::optional<std::chrono::milliseconds> last_sell_seen_;
  std::optional<std::chrono::milliseconds> last_buy_seen_;
  std::chrono::milliseconds both_sides_filled_until_{};
  std::chrono::milliseconds lost_until_{};
  std::chrono::milliseconds local_clock_off_{};
  bool reports_name_request_ = false;

  std::vector<double> sent_closes_;
  bool forced_accept_ = false;
  int nesting_ = 0;
  std::vector<std::string> violations_;
  std::vector<std::string> log_;
};

class CloseSequences : public ::testing::TestWithParam<Shape> {};

// Seeds 1 to kSeeds, or the one ORVANTIX_CLOSE_SEED names.
std::vector<std::uint32_t> seeds() {
  constexpr std::uint32_t kSeeds = 1000;
  if (const char* one = std::getenv("ORVANTIX_CLOSE_SEED"))
    return {static_cast<std::uint32_t>(std::stoul(one))};
  std::vector<std::uint32_t> all(kSeeds);
  std::iota(all.begin(), all.end(), 1u);
  return all;
}

TEST_P(CloseSequences, NoCloseSendsMoreThanWhatIsLeftNorLessWhenNothingTakesItOff) {
  constexpr int kSteps = 300;
  const std::vector<std::uint32_t> run = seeds();
  std::printf("close sequences: seeds %u to %u (ORVANTIX_CLOSE_SEED=n runs one alone)\n",
              run.front(), run.back());
  for (std::uint32_t seed : run) {
    SCOPED_TRACE(::testing::Message()
                 << "seed " << seed << " (ORVANTIX_CLOSE_SEED=" << seed << " runs it alone)");
    CloseSequence sequence(GetParam(), seed);
    for (int i = 0; i < kSteps; ++i) {
      if (!sequence.step()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, CloseSequences,
                         ::testing::Values(Shape::Ibkr, Shape::DxTrade), [](const auto& info) {
                           return info.param == Shape::Ibkr ? "Ibkr" : "DxTrade";
                         });

}  // namespace
}  // namespace orvantix::app::testing::close_sequences
