// The close ledger: what already takes a position off, from a close's send through its reports
// to the positions that show its fills; alone, and under a session's stream.
#include "app/closing_orders.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "tests/app/command_fixture.hpp"
#include "tests/app/session_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using Clock = ClosingOrders::Clock;
using WallClock = ClosingOrders::WallClock;
using Origin = ClosingOrders::Origin;
constexpr Clock::duration kTimeout = 15s;
const Clock::time_point t0 = Clock::time_point{} + 1000h;
const WallClock::time_point kWallNow = WallClock::time_point{} + 480'000h;

const CloseKey kAaplSell{"A1", "AAPL", "SELL"};

core::Order report(std::string id, std::string status, double quantity, double filled = 0,
                   std::string side = "SELL") {
  return core::Order{.order_id = id,
                     .instrument = "AAPL",
                     .status = status,
                     .side = side,
                     .order_chain_id = id,
                     .quantity = quantity,
                     .filled_quantity = filled,
                     .remaining_quantity = quantity - filled};
}

constexpr CloseAnswer kAccepted{.kind = CloseAnswer::Kind::Accepted};
CloseAnswer accepted_as(std::string id) {
  return {.kind = CloseAnswer::Kind::Accepted, .order_id = std::move(id)};
}

// A ledger beside a snapshot of account A1, changed as the session changes both.
class Ledger : public ::testing::Test {
 protected:
  Ledger() {
    state.current_account = core::Account{.id = "A1"};
    state.positions = {aapl(100)};
    ledger.restart({}, kTimeout);
  }
  static core::Position aapl(double quantity) {
    return core::Position{.account_id = "A1", .quantity = quantity, .symbol = "AAPL"};
  }
  void orders(std::vector<core::Order> batch, Clock::time_point at = t0) {
    ledger.observe_orders("A1", batch, at, kWallNow);
    core::apply_broker_event(state, core::event::Orders{"A1", std::move(batch)});
  }
  // The positions list `list` arrives; an empty one is a flat account.
  void positions(std::vector<core::Position> list, Clock::time_point at = t0) {
    const auto before = ledger.positions_before(state);
    if (core::apply_broker_event(state, core::event::Positions{"A1", std::move(list)})) {
      ledger.positions_applied(before, state, std::nullopt, at);
    }
  }
  std::uint64_t send(double amount, Origin origin = Origin::Close, Clock::time_point at = t0) {
    return ledger.add(kAaplSell, amount, origin, at);
  }
  CloseTaken taken(Clock::time_point at = t0, const CloseKey& key = kAaplSell) {
    return ledger.taken(key, at);
  }

  ClosingOrders ledger;
  core::AppState state = core::new_app_state();
};

TEST_F(Ledger, ASentOrderCountsWhileWithTheBackEndAndForTheTimeOutAfterItsAnswer) {
  const auto id = send(100);
  EXPECT_EQ(taken(t0 + 1h).in_flight, 100) << "an answer still awaited";
  ledger.answered(id, kAccepted, t0 + 1h);
  EXPECT_EQ(taken(t0 + 1h + 14s).in_flight, 100);
  EXPECT_EQ(taken(t0 + 1h + 15s).total(), 0);

  ledger.answered(send(40), {.kind = CloseAnswer::Kind::Refused}, t0);
  EXPECT_EQ(taken().total(), 0) << "refused";
  // A lost answer leaves the order's fate unknown: it counts as a sent one does.
  ledger.answered(send(30), {.kind = CloseAnswer::Kind::Unknown}, t0);
  EXPECT_EQ(taken(t0 + 14s).in_flight, 30);
  EXPECT_EQ(taken(t0 + 15s).in_flight, 0);
  EXPECT_EQ(taken(t0, CloseKey{"A1", "AAPL", "BUY"}).total(), 0);
}

// Interactive Brokers names its order in the answer: that order, and only that one, is the
// close's report, whether it came before the answer or after it.
TEST_F(Ledger, AnAnswerThatNamesItsOrderTakesThatReportAndNoOther) {
  const auto first = send(50);
  orders({report("8", "WORKING", 50)});  // a hand order of the same size, placed elsewhere
  ledger.answered(first, accepted_as("7"), t0);
  EXPECT_EQ(taken().in_flight, 50);
  EXPECT_EQ(taken().resting, 50);
  orders({report("7", "WORKING", 50)});
  EXPECT_EQ(taken().in_flight, 0);
  EXPECT_EQ(taken().closing, 50);
  EXPECT_EQ(taken().resting, 50);

  const auto second = send(20);
  orders({report("9", "WORKING", 20)});
  EXPECT_EQ(taken().in_flight, 20) << "while being sent, its report is counted beside it";
  ledger.answered(second, accepted_as("9"), t0);
  EXPECT_EQ(taken().in_flight, 0);
  EXPECT_EQ(taken().closing, 70);
}

// Which reports are taken for a close of 50 AAPL sold in A1 whose answer names no order: the
// close then counts as the working order it became, else on as sent.
TEST_F(Ledger, WithoutAnIdAReportIsTakenOnlyForANewOrderOfTheClosesAccountSymbolSideAndSize) {
  struct Case {
    const char* name;
    std::string batch_account;
    core::Order order;
    bool taken;
  };
  auto order = [](auto edit) {
    core::Order o = report("N1", "WORKING", 50);
    edit(o);
    return o;
  };
  const Case cases[] = {
      {"the close's order", "A1", order([](core::Order&) {}), true},
      {"by its chain id when the id changed", "A1",
       order([](core::Order& o) { o.order_id = "N1-v2"; }), true},
      {"by a leg's instrument", "A1", order([](core::Order& o) {
         o.instrument.reset();
         o.legs = std::vector{core::OrderLeg{.instrument = "AAPL", .position_effect = "CLOSING"}};
       }),
       true},
      {"a sell told by its negative quantity", "A1", order([](core::Order& o) {
         o.side.reset();
         o.quantity = -50;
       }),
       true},
      {"the batch names no account", "", order([](core::Order&) {}), true},
      {"an order the session started with", "A1",
       order([](core::Order& o) { o.order_chain_id = "KNOWN"; }), false},
      {"another size", "A1", order([](core::Order& o) { o.quantity = 49; }), false},
      {"the other side", "A1", order([](core::Order& o) { o.side = "BUY"; }), false},
      {"another symbol", "A1", order([](core::Order& o) { o.instrument = "MSFT"; }), false},
      {"another account", "A2", order([](core::Order& o) { o.account = "A2"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger.restart({core::Order{.order_id = "KNOWN"}}, kTimeout);
    ledger.answered(send(50), kAccepted, t0);
    ledger.observe_orders(c.batch_account, {c.order}, t0, kWallNow);
    EXPECT_EQ(taken().in_flight, c.taken ? 0 : 50);
    EXPECT_EQ(taken().closing, c.taken ? 50 : 0);
  }
}

TEST_F(Ledger, TwoEqualClosesTakeTheirReportsOldestFirstOnePerReport) {
  ledger.answered(send(50, Origin::Close, t0), kAccepted, t0);
  ledger.answered(send(50, Origin::Close, t0 + 10s), kAccepted, t0 + 10s);
  orders({report("X1", "WORKING", 50)}, t0 + 10s);
  orders({report("X1", "WORKING", 50)}, t0 + 10s);  // the same order again
  // The first close's time-out passes: had the report been taken by the second, the first
  // would count on as sent; it is the second that stops counting later.
  EXPECT_EQ(taken(t0 + 16s).total(), 100);
  EXPECT_EQ(taken(t0 + 26s).total(), 50);
}

// However the reports of one close arrive, a fill report among stale copies taken before it:
// once any said FILLED, the order counts nothing more as working, and its fill counts once.
TEST_F(Ledger, AFinalStatusIsNeverReopenedAndFillsOnlyGrow) {
  std::vector<core::Order> reports = {report("X1", "PENDING", 50), report("X1", "WORKING", 50, 20),
                                      report("X1", "FILLED", 50, 50)};
  reports[0].filled_quantity.reset();
  reports[0].remaining_quantity.reset();
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
    ledger.restart({}, kTimeout);
    for (int i : order) orders({reports[i]});
    orders({reports[1]});  // a refresh's copy taken before the fill, once more
    EXPECT_TRUE(ledger.working_orders(kAaplSell).empty());
    EXPECT_EQ(taken().closing + taken().resting, 0);
    EXPECT_EQ(taken().unshown, 50) << "the positions do not show the fill yet";
  } while (std::next_permutation(order.begin(), order.end()));

  // A copy of an older version does not resize the order.
  ledger.restart({}, kTimeout);
  core::Order modified = report("X2", "WORKING", 40);
  modified.version = 2;
  core::Order older = report("X2", "WORKING", 50);
  older.version = 1;
  orders({modified});
  orders({older});
  EXPECT_EQ(taken().resting, 40);
}

// A close of 50 sold off a long 100 fills; which positions lists show its fill.
TEST_F(Ledger, FillsCountUntilAPositionsListShowsThem) {
  struct Step {
    enum Kind { Fill, Positions } kind;
    double amount;  // a fill's size (a negative one buys), or the position a list shows
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double unshown;
  };
  using enum Step::Kind;
  const Case cases[] = {
      {"a list after the fill shows it", {{Fill, 50}, {Positions, 50}}, 0},
      {"a list taken before the fill arrives after it", {{Fill, 50}, {Positions, 100}}, 50},
      {"the fill after a list that showed it already", {{Positions, 50}, {Fill, 50}}, 0},
      {"fills after a list that showed them, the first of them a part",
       {{Positions, 50}, {Fill, 20}, {Fill, 30}},
       0},
      {"... until a list shows the next fill",
       {{Positions, 50}, {Fill, 50}, {Fill, 20}, {Positions, 30}},
       0},
      {"a list between two fills shows the first", {{Fill, 50}, {Fill, 20}, {Positions, 50}}, 20},
      {"a buy shown in the same list as the close",
       {{Fill, 50}, {Fill, -100}, {Positions, 150}},
       0},
      {"a buy and the close shown one after the other",
       {{Fill, 50}, {Positions, 50}, {Fill, -100}, {Positions, 150}},
       0},
      {"the position flat, then bought again",
       {{Fill, 100}, {Positions, 0}, {Fill, -100}, {Positions, 100}},
       0},
      {"flat before the close's report, then bought again",
       {{Positions, 0}, {Fill, 100}, {Fill, -100}, {Positions, 100}},
       0},
      {"a move no fill explains", {{Fill, 50}, {Positions, 70}}, 50},
      {"a sell and a buy of one size: no list dated when it arrived can tell them shown",
       {{Fill, 50}, {Fill, -50}, {Positions, 100}},
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger.restart({}, kTimeout);
    state.positions = {aapl(100)};
    int id = 0;
    for (const auto& step : c.steps) {
      if (step.kind == Fill) {
        const double size = std::abs(step.amount);
        orders({report("F" + std::to_string(++id), "FILLED", size, size,
                       step.amount > 0 ? "SELL" : "BUY")});
      } else {
        positions(step.amount == 0 ? std::vector<core::Position>{}
                                   : std::vector{aapl(step.amount)});
      }
    }
    EXPECT_EQ(taken().unshown, c.unshown);
    EXPECT_EQ(taken(t0 + kTimeout).unshown, 0) << "never beyond the time-out";
  }
}

// The day's orders a back end sends after a refresh were filled long before the positions the
// session holds; an order first seen filled counts its fill only when it is dated recent or not
// dated at all.
TEST_F(Ledger, AnOrderFirstSeenFilledCountsItsFillOnlyWhenRecentOrUndated) {
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kWallNow.time_since_epoch()).count();
  struct Case {
    const char* name;
    std::optional<std::int64_t> last_fill;
    std::optional<std::int64_t> modified;
    double unshown;
  };
  const Case cases[] = {
      {"filled an hour ago", now_ms - 3'600'000, std::nullopt, 0},
      {"filled a second ago", now_ms - 1'000, std::nullopt, 50},
      {"changed an hour ago, no fill time", std::nullopt, now_ms - 3'600'000, 0},
      {"not dated", std::nullopt, std::nullopt, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger.restart({}, kTimeout);
    core::Order filled = report("H1", "FILLED", 50, 50);
    filled.last_fill_time = c.last_fill;
    filled.modified_time = c.modified;
    orders({filled});
    EXPECT_EQ(taken().unshown, c.unshown);
  }
  // The orders a session starts with are in its positions already.
  ledger.restart({report("S1", "FILLED", 50, 50), report("S2", "WORKING", 30, 10)}, kTimeout);
  orders({report("S2", "WORKING", 30, 20)});
  EXPECT_EQ(taken().unshown, 10) << "only what filled since";
  EXPECT_EQ(taken().resting, 10);
}

// ---- Under a session --------------------------------------------------------------------------

// Through dispatch, the pump and the ledger, with a back end that names its orders as
// Interactive Brokers does.
class ClosesUnderASession : public SessionFixture {
 protected:
  ClosesUnderASession() {
    state_.positions = {aapl(100)};
    broker_->script([this](ScriptedBroker::Script& s) {
      s.get_positions = [this](const BrokerCall&) { return std::optional(refreshed_positions_); };
      s.get_orders = [this](const BrokerCall&) { return std::optional(refreshed_orders_); };
      s.place_order = [this](const BrokerCall&) -> core::BrokerResult<core::PlacedOrder> {
        return answer_(next_order_++);
      };
    });
  }
  static core::Position aapl(double quantity) {
    return core::Position{.account_id = "A1", .quantity = quantity, .symbol = "AAPL"};
  }
  CommandReply close(double fraction) {
    return call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", fraction}});
  }
  CommandReply order(const std::string& side, double quantity) {
    return call("place_order", {{"symbol", "AAPL"},
                                {"side", side},
                                {"orderType", "LIMIT"},
                                {"quantity", quantity},
                                {"price", 180.0},
                                {"tif", "GTC"}});
  }
  static CommandReply submitted(int id) {
    return text_answer(fmt::format("Order {} submitted", id));
  }
  // Sends one event and waits until the pump has applied it.
  void stream(core::BrokerEvent event, const std::function<bool(const core::AppState&)>& applied) {
    ASSERT_TRUE(stream_.send(std::move(event)));
    ASSERT_TRUE(eventually([&] {
      auto state = context_.gui->app_state.get();
      return state && applied(*state);
    }));
  }
  void stream_order(core::Order order) {
    const std::string id = *order.order_id;
    const std::string status = *order.status;
    const auto filled = order.filled_quantity;
    stream(core::event::Orders{"A1", {std::move(order)}}, [&](const core::AppState& s) {
      return std::any_of(s.orders.begin(), s.orders.end(), [&](const core::Order& o) {
        return o.order_id == id && o.status == status && o.filled_quantity == filled;
      });
    });
  }
  void stream_position(double quantity) {
    std::vector<core::Position> list;
    if (quantity != 0) list.push_back(aapl(quantity));
    stream(core::event::Positions{"A1", list},
           [list](const core::AppState& s) { return s.positions == list; });
  }
  std::vector<std::string> sent_amounts() {
    std::vector<std::string> amounts;
    for (const auto& c : broker_->calls("place_order")) amounts.push_back(c.args.at(3));
    return amounts;
  }
  // Disconnects, so the next connect_session opens a fresh session on a fresh stream.
  void end_session() {
    ASSERT_EQ(call("disconnect"), CommandReply("null"));
    stream_.close();
    stream_ = ScriptedStream();
  }

  std::atomic<int> next_order_{1};
  std::function<core::BrokerResult<core::PlacedOrder>(int)> answer_ = [](int id) {
    return core::PlacedOrder(fmt::format("Order {} submitted", id), std::to_string(id));
  };
  std::vector<core::Position> refreshed_positions_ = {aapl(100)};
  std::vector<core::Order> refreshed_orders_;
};

// Long 100, a half close fills, the trader buys 100 and presses Close: the whole 150 goes,
// whether the positions showed the 50 in between or only the 150.
TEST_F(ClosesUnderASession, AfterAHalfCloseFilledAndABuyCloseTakesTheWholeNewPosition) {
  for (bool shown_between : {true, false}) {
    SCOPED_TRACE(shown_between ? "50 shown in between" : "straight to 150");
    connect_session();
    const int first = next_order_;
    ASSERT_EQ(close(0.5), submitted(first));
    stream_order(report(std::to_string(first), "WORKING", 50));
    stream_order(report(std::to_string(first), "FILLED", 50, 50));
    if (shown_between) stream_position(50);
    ASSERT_EQ(order("BUY", 100), submitted(first + 1));
    stream_order(report(std::to_string(first + 1), "FILLED", 100, 100, "BUY"));
    stream_position(150);
    EXPECT_EQ(close(1.0), submitted(first + 2));
    EXPECT_EQ(sent_amounts().back(), "150");
    end_session();
  }
}

// A close fills and the position goes flat (its list before or after the fill's report); the
// trader buys 100 again, and Close sends the 100.
TEST_F(ClosesUnderASession, AfterACloseFilledAndTheSymbolBoughtAgainCloseSendsTheNewPosition) {
  for (bool flat_first : {false, true}) {
    SCOPED_TRACE(flat_first ? "flat before the fill's report" : "flat after the fill's report");
    connect_session();
    const int first = next_order_;
    ASSERT_EQ(close(1.0), submitted(first));
    stream_order(report(std::to_string(first), "WORKING", 100));
    if (flat_first) stream_position(0);
    stream_order(report(std::to_string(first), "FILLED", 100, 100));
    if (!flat_first) stream_position(0);
    ASSERT_EQ(order("BUY", 100), submitted(first + 1));
    stream_order(report(std::to_string(first + 1), "FILLED", 100, 100, "BUY"));
    stream_position(100);
    EXPECT_EQ(close(1.0), submitted(first + 2));
    EXPECT_EQ(sent_amounts().back(), "100");
    end_session();
  }
}

// Interactive Brokers: a refresh whose lists were taken before the close filled lands after the
// fill's report. The close stays filled: Close is refused only until the positions show it.
TEST_F(ClosesUnderASession, ARefreshListTakenBeforeTheFillNeverReopensTheClose) {
  connect_session();
  ASSERT_EQ(close(1.0), submitted(1));
  stream_order(report("1", "WORKING", 100));
  refreshed_orders_ = {report("1", "WORKING", 100)};
  refreshed_positions_ = {aapl(100)};
  stream_order(report("1", "FILLED", 100, 100));
  ASSERT_EQ(call("refresh"), CommandReply("null"));
  ASSERT_TRUE(eventually([&] {
    auto state = context_.gui->app_state.get();
    return state && state->orders.size() == 1 && state->orders[0].status == "WORKING";
  })) << "the refresh's copy is what the snapshot holds now";
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"))
      << "the positions do not show the fill";
  stream_position(0);
  ASSERT_EQ(order("BUY", 100), submitted(2));
  stream_order(report("2", "FILLED", 100, 100, "BUY"));
  stream_position(100);
  EXPECT_EQ(close(1.0), submitted(3));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"100", "100", "100"}));
}

// A stop or take-profit the trader placed, or one the session started with, is a resting order:
// a close sends what it leaves, and when it leaves nothing the answer names it.
TEST_F(ClosesUnderASession, ARestingClosingOrderIsLeftOutAndNamedWhenItLeavesNothing) {
  state_.orders = {report("S0", "WORKING", 40)};
  connect_session();
  ASSERT_EQ(order("SELL", 60), submitted(1));
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"))
      << "the hand order not reported yet";
  stream_order(report("1", "WORKING", 60));
  const CommandReply resting = refused("A working order already closes AAPL: cancel it first");
  EXPECT_EQ(close(1.0), resting);
  EXPECT_EQ(close(0.5), resting);
  EXPECT_EQ(call("close_position", {{"positionCode", "P-AAPL"}, {"symbol", "AAPL"}}), resting);

  stream_order(report("1", "CANCELLED", 60));
  EXPECT_EQ(close(1.0), submitted(2));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"60", "60"}))
      << "the 40 of the session's first stop left";
  EXPECT_TRUE(broker_->calls("close_position").empty());
}

// A back end whose answer names no order: its report is found by its shape, counted once, and
// its fill until the positions show it.
TEST_F(ClosesUnderASession, ReportsOfUnnamedOrdersCountOnceAndFillsCountUntilThePositionShowsThem) {
  answer_ = [](int) { return core::PlacedOrder("placed"); };
  connect_session();
  ASSERT_EQ(close(0.5), text_answer("placed"));
  stream_order(report("X1", "WORKING", 50));
  // The reported order and the sent one are the same: half is left.
  ASSERT_EQ(close(0.5), text_answer("placed"));
  // Each batch replaces the snapshot's orders; the ledger still knows X1 works.
  stream(
      core::event::Orders{
          "A1",
          {core::Order{.order_id = "Y1", .instrument = "MSFT", .side = "BUY", .quantity = 1}}},
      [](const core::AppState& s) { return s.orders.size() == 1 && s.orders[0].order_id == "Y1"; });
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"));

  // The second close fills while the first is cancelled; the position does not show it yet.
  stream(core::event::Orders{"A1", {report("X2", "FILLED", 50, 50), report("X1", "CANCELLED", 50)}},
         [](const core::AppState& s) { return s.orders.size() == 2; });
  ASSERT_EQ(close(1.0), text_answer("placed"));
  stream_position(50);
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"))
      << "the third close is still on its way";
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"50", "50", "50"}));
}

TEST_F(ClosesUnderASession, ANewSessionForgetsTheClosesOfTheOneBefore) {
  connect_session();
  ASSERT_EQ(close(1.0), submitted(1));
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"));
  ASSERT_EQ(call("disconnect"), CommandReply("null"));
  ScriptedStream second;
  next_stream_ = &second;
  ASSERT_EQ(call("connect"), CommandReply("null"));
  EXPECT_EQ(close(1.0), submitted(2));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"100", "100"}));
  second.close();
}

// ---- Reports in the orders a trader meets --------------------------------------------------

// The commands and the event application over a scripted back end, with the session's clocks
// in the test's hands: each case is one order of reports, answers and lists a trader meets.
class ReportOrders : public CommandTest {
 protected:
  ReportOrders() {
    settings_->close_pending_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
    settings_->steady_now = [this] { return t0 + now_; };
    settings_->now = [this] {
      return kWallNow + std::chrono::duration_cast<WallClock::duration>(now_ + local_clock_ahead_);
    };
    context.settings = settings_;
    broker->script([this](ScriptedBroker::Script& s) {
      s.place_order = [this](const BrokerCall& call) { return on_place(call); };
    });
  }
  // `ibkr`: the back end dates its positions lists by when it asked for them.
  void open(double position, bool ibkr) {
    core::AppState state = state_with_account("A1");
    state.positions = {aapl(position)};
    open_session(std::move(state));
    gui->closing_orders.lock()->restart({}, kTimeout, ibkr);
  }
  static core::Position aapl(double quantity) {
    return core::Position{.account_id = "A1", .quantity = quantity, .symbol = "AAPL"};
  }
  // What the back end has just produced, dated now.
  void orders(std::vector<core::Order> batch) {
    apply(core::event::Orders{"A1", std::move(batch), t0 + now_});
  }
  void positions(std::optional<double> quantity) {
    std::vector<core::Position> list;
    if (quantity) list.push_back(aapl(*quantity));
    apply(core::event::Positions{"A1", std::move(list), t0 + now_});
  }
  void apply(core::BrokerEvent event) {
    auto state = gui->app_state.lock();
    apply_session_event(*gui, **state, std::move(event), *settings_);
  }
  CommandReply close(double fraction) {
    return run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", fraction}});
  }
  CommandReply order(const std::string& side, double quantity) {
    return run("place_order", {{"symbol", "AAPL"},
                               {"side", side},
                               {"orderType", "MARKET"},
                               {"quantity", quantity},
                               {"tif", "GTC"}});
  }
  std::vector<std::string> sent() {
    std::vector<std::string> amounts;
    for (const auto& c : broker->calls("place_order"))
      amounts.push_back(c.args.at(1) + " " + c.args.at(3));
    return amounts;
  }
  double shown_position() {
    auto state = gui->app_state.get();
    for (const auto& p : state->positions) {
      if (p.symbol == "AAPL") return p.quantity.value_or(0);
    }
    return 0;
  }
  // A DXtrade report: a sell by its negative quantity, dated by the server's clock.
  core::Order dx_report(std::string id, std::string side, double quantity, double filled) {
    core::Order o = report(id, filled >= quantity ? "FILLED" : "WORKING", quantity, filled, side);
    o.quantity = side == "SELL" ? -quantity : quantity;
    o.legs = std::vector{core::OrderLeg{.instrument = "AAPL"}};
    if (filled >= quantity) o.final_status = true;
    if (filled > 0) {
      o.last_fill_time = std::chrono::duration_cast<std::chrono::milliseconds>(
                             (kWallNow + now_).time_since_epoch())
                             .count();
    }
    return o;
  }

  core::BrokerResult<core::PlacedOrder> on_place(const BrokerCall&) {
    const int id = ++placed_;
    if (!while_sending_.empty()) {
      auto during = std::move(while_sending_.front());
      while_sending_.pop_front();
      during();
    }
    if (answers_.empty())
      return core::PlacedOrder(fmt::format("Order {} submitted", id), std::to_string(id));
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  std::shared_ptr<SessionSettings> settings_ = std::make_shared<SessionSettings>();
  Clock::duration now_{};
  Clock::duration local_clock_ahead_{};
  int placed_ = 0;
  // What happens while the next orders are with the back end, and the answers given, in the
  // order they are given (else "Order {n} submitted" for the nth order sent).
  std::deque<std::function<void()>> while_sending_;
  std::deque<core::BrokerResult<core::PlacedOrder>> answers_;
};

// Interactive Brokers: long 100, Close, then Refresh. The refresh takes its positions (100) at
// once; while it waits for the open orders the close fills and the poll shows the account flat.
// The refresh's lists, older than the poll's, are not applied: the table stays flat and Close
// finds nothing to close.
TEST_F(ReportOrders, AnOlderPositionsListFromARefreshNeverReopensAFlatPosition) {
  open(100, true);
  ASSERT_EQ(close(1.0), text_answer("Order 1 submitted"));
  orders({report("1", "WORKING", 100)});
  broker->script([this](ScriptedBroker::Script& s) {
    s.get_positions = [this](const BrokerCall&) {
      now_ += 1s;
      return std::optional(std::vector{aapl(100)});
    };
    s.get_orders = [this](const BrokerCall&) {
      now_ += 1s;  // the close fills, and the poll takes its list, while the open orders are read
      orders({report("1", "FILLED", 100, 100)});
      positions(std::nullopt);
      now_ += 1s;
      return std::optional(std::vector{report("1", "WORKING", 100)});
    };
  });
  ASSERT_EQ(run("refresh"), CommandReply("null"));
  EXPECT_EQ(shown_position(), 0);
  EXPECT_EQ(close(1.0), refused("No position found for AAPL"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"SELL 100"}));

  // The other way round: a poll's list taken before a refresh's, applied after it.
  now_ += 1s;
  const auto poll_taken = t0 + now_;
  now_ += 1s;
  apply(core::event::Positions{"A1", {aapl(-120)}, t0 + now_});  // the refresh's, newer
  apply(core::event::Positions{"A1", {aapl(55)}, poll_taken});
  EXPECT_EQ(shown_position(), -120);
}

// DXtrade: short 100; Close half, and Close again while the first is on its way; the second's
// connection drops after sending; the first order's report comes, then the first answer naming
// it. The report is the first close's alone: the second counts on as sent, and a third Close
// sends nothing while 100 may be working.
TEST_F(ReportOrders, OneReportIsTakenByOneSendWhateverTheOrderOfReportsAndAnswers) {
  open(-100, false);
  answers_ = {std::unexpected(core::BrokerError::http_fate_unknown(
                  "No answer from the server: the order may have been placed")),
              core::PlacedOrder(R"({"orderId":"D1"})", "D1", "req-1")};
  CommandReply second;
  while_sending_ = {[&] {
    second = close(0.5);
    orders({dx_report("D1", "BUY", 50, 0)});
  }};
  ASSERT_EQ(close(0.5), text_answer(R"({"orderId":"D1"})"));
  EXPECT_EQ(second,
            refused("HTTP error: No answer from the server: the order may have been placed"));
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"BUY 50", "BUY 50"}));
  // The second was placed after all: its report is its own, and both fill.
  orders({dx_report("D2", "BUY", 50, 0)});
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"));
  orders({dx_report("D1", "BUY", 50, 50), dx_report("D2", "BUY", 50, 50)});
  positions(std::nullopt);
  EXPECT_EQ(close(1.0), refused("No position found for AAPL"));
  EXPECT_EQ(sent().size(), 2u);
}

// With no closing order working and the broker's position shown, Close sends at once, however
// the fills and the positions crossed: the close filled and the symbol bought back within one
// poll (Interactive Brokers), or the positions came before the fill's report (DXtrade).
TEST_F(ReportOrders, WithNothingWorkingAndThePositionShownCloseSendsAtOnce) {
  open(100, true);
  ASSERT_EQ(close(1.0), text_answer("Order 1 submitted"));
  orders({report("1", "FILLED", 100, 100)});
  ASSERT_EQ(order("BUY", 100), text_answer("Order 2 submitted"));
  orders({report("2", "FILLED", 100, 100, "BUY")});
  now_ += 10s;
  positions(100);  // the poll never saw the account flat
  EXPECT_EQ(close(1.0), text_answer("Order 3 submitted"));
  orders({report("3", "FILLED", 100, 100)});
  positions(std::nullopt);

  // DXtrade, short 100: the half close's fill shown by the positions before its report.
  open(-100, false);
  ASSERT_EQ(close(0.5), text_answer("Order 4 submitted"));
  orders({dx_report("4", "BUY", 50, 0)});
  positions(-50);
  orders({dx_report("4", "BUY", 50, 50)});
  EXPECT_EQ(close(1.0), text_answer("Order 5 submitted"));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"SELL 100", "BUY 100", "SELL 100", "BUY 50", "BUY 50"}));
}

// DXtrade, long 100: a sell of 20 fills, then the half close's 50; one batch lists the two
// fills the other way round, and the positions message made between them (80) comes after it.
// The 50 is not shown yet: Close sends the 30 the broker holds.
TEST_F(ReportOrders, APositionsListBetweenTwoFillsOfABatchShowsTheFirstOnly) {
  open(100, false);
  ASSERT_EQ(order("SELL", 20), text_answer("Order 1 submitted"));
  orders({dx_report("1", "SELL", 20, 0)});
  ASSERT_EQ(close(0.5), text_answer("Order 2 submitted"));
  orders({dx_report("2", "SELL", 50, 0)});
  orders({dx_report("2", "SELL", 50, 50), dx_report("1", "SELL", 20, 20)});
  positions(80);
  EXPECT_EQ(close(1.0), text_answer("Order 3 submitted"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"SELL 20", "SELL 50", "SELL 30"}));
}

// A local clock 20 s ahead of the server's: the session's own close, first reported already
// filled, is the session's by its id, and its fill counts until the positions show it, whether
// the report came before the answer or after it.
TEST_F(ReportOrders, TheSessionsOwnOrderIsKnownByItsIdWhateverTheLocalClockSays) {
  local_clock_ahead_ = 20s;
  for (bool report_first : {false, true}) {
    SCOPED_TRACE(report_first ? "the report before the answer" : "the answer before the report");
    open(100, false);
    const std::string id = std::to_string(placed_ + 1);
    if (report_first) while_sending_ = {[&] { orders({dx_report(id, "SELL", 100, 100)}); }};
    ASSERT_EQ(close(1.0), text_answer("Order " + id + " submitted"));
    if (!report_first) orders({dx_report(id, "SELL", 100, 100)});
    EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way")) << "the double click";
    positions(std::nullopt);
    EXPECT_EQ(close(1.0), refused("No position found for AAPL"));
  }
  EXPECT_EQ(sent(), (std::vector<std::string>{"SELL 100", "SELL 100"}));
}

}  // namespace
}  // namespace orvantix::app::testing
