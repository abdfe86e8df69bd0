// The close ledger: what this session's closing orders still take off, from the send through
// their reports to the position that shows their fills; alone, and under a session's stream.
#include "app/closing_orders.hpp"

#include <gtest/gtest.h>

#include "tests/app/command_fixture.hpp"
#include "tests/app/session_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using Clock = ClosingOrders::Clock;
constexpr Clock::duration kTimeout = 15s;
const Clock::time_point t0 = Clock::time_point{} + 1000h;

const CloseKey kAaplSell{"A1", "AAPL", "SELL"};

core::Order report(std::string id, std::string status, double quantity, double filled = 0) {
  return core::Order{.order_id = id,
                     .instrument = "AAPL",
                     .status = status,
                     .side = "SELL",
                     .order_chain_id = id,
                     .quantity = quantity,
                     .filled_quantity = filled,
                     .remaining_quantity = quantity - filled};
}

TEST(ClosingOrders, ASentOrderCountsWhileWithTheBackEndAndForTheTimeOutAfterItsAcceptance) {
  ClosingOrders ledger;
  const auto id = ledger.add(kAaplSell, 100, 100, t0);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0 + 1h, kTimeout), 100) << "an answer still awaited";
  ledger.answered(id, true, t0 + 1h);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0 + 1h + 14s, kTimeout), 100);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0 + 1h + 15s, kTimeout), 0);

  const auto refused = ledger.add(kAaplSell, 40, 100, t0);
  ledger.answered(refused, false, t0);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0, kTimeout), 0);
  EXPECT_EQ(ledger.on_its_way(CloseKey{"A1", "AAPL", "BUY"}, 100, t0, kTimeout), 0);
}

TEST(ClosingOrders, OnceReportedAnOrderCountsWhatItHasLeftAndTheFillsThePositionDoesNotShow) {
  ClosingOrders ledger;
  const auto id = ledger.add(kAaplSell, 50, 100, t0);
  ledger.observe("A1", {report("X1", "WORKING", 50)}, t0);
  // The report, not the send, speaks for it from now on, and a refusal that comes late (an
  // answer lost after the back end took the order) does not undo it.
  ledger.answered(id, false, t0);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0, kTimeout), 50);

  ledger.observe("A1", {report("X1", "WORKING", 50, 20)}, t0 + 1s);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0 + 1s, kTimeout), 50) << "30 to fill, 20 filled and not shown";
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 80, t0 + 1s, kTimeout), 30) << "the position shows the 20";
  // Reports of other orders leave it as it is.
  ledger.observe("A1", {core::Order{.order_id = "Y1", .instrument = "MSFT", .side = "BUY", .quantity = 1}}, t0 + 1s);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 80, t0 + 1s, kTimeout), 30);

  ledger.observe("A1", {report("X1", "CANCELLED", 50, 20)}, t0 + 2s);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 80, t0 + 2s, kTimeout), 0);
}

TEST(ClosingOrders, FillsCountUntilThePositionShowsThemOrTheTimeOutAfterTheLastFill) {
  ClosingOrders ledger;
  ledger.answered(ledger.add(kAaplSell, 60, 100, t0), true, t0);
  ledger.answered(ledger.add(kAaplSell, 40, 100, t0), true, t0);
  ledger.observe("A1", {report("X1", "FILLED", 60, 60), report("X2", "FILLED", 40, 40)}, t0 + 1s);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0 + 2s, kTimeout), 100);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 40, t0 + 2s, kTimeout), 40) << "one fill shown, not the other";
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0 + 1s + kTimeout, kTimeout), 0);
}

// Which reports are taken for a close of 50 AAPL sold in A1: a report taken and then cancelled
// frees the close; a report not taken leaves the close counted as sent.
TEST(ClosingOrders, AReportIsTakenOnlyForANewOrderOfTheClosesAccountSymbolSideAndSize) {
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
      {"by its chain id when the id changed", "A1", order([](core::Order& o) { o.order_id = "N1-v2"; }), true},
      {"by a leg's instrument", "A1",
       order([](core::Order& o) {
         o.instrument.reset();
         o.legs = std::vector{core::OrderLeg{.instrument = "AAPL", .position_effect = "CLOSING"}};
       }),
       true},
      {"a sell told by its negative quantity", "A1",
       order([](core::Order& o) {
         o.side.reset();
         o.quantity = -50;
       }),
       true},
      {"the batch names no account", "", order([](core::Order&) {}), true},
      {"an order the session started with", "A1", order([](core::Order& o) { o.order_chain_id = "KNOWN"; }), false},
      {"another size", "A1", order([](core::Order& o) { o.quantity = 49; }), false},
      {"the other side", "A1", order([](core::Order& o) { o.side = "BUY"; }), false},
      {"another symbol", "A1", order([](core::Order& o) { o.instrument = "MSFT"; }), false},
      {"another account", "A2", order([](core::Order& o) { o.account = "A2"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosingOrders ledger;
    ledger.restart({core::Order{.order_id = "KNOWN"}});
    ledger.answered(ledger.add(kAaplSell, 50, 100, t0), true, t0);
    ledger.observe(c.batch_account, {c.order}, t0);
    core::Order cancelled = c.order;
    cancelled.status = "CANCELLED";
    ledger.observe(c.batch_account, {cancelled}, t0);
    EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0, kTimeout), c.taken ? 0 : 50);
  }
}

TEST(ClosingOrders, TwoEqualClosesTakeTheirReportsOldestFirstOnePerReport) {
  ClosingOrders ledger;
  ledger.answered(ledger.add(kAaplSell, 50, 100, t0), true, t0);
  ledger.answered(ledger.add(kAaplSell, 50, 100, t0 + 10s), true, t0 + 10s);
  ledger.observe("A1", {report("X1", "WORKING", 50)}, t0 + 10s);
  ledger.observe("A1", {report("X1", "WORKING", 50)}, t0 + 10s);  // the same order again
  // The first close's time-out passes: had the report been taken by the second, the first
  // would count on as sent; it is the second that stops counting later.
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0 + 16s, kTimeout), 100);
  EXPECT_EQ(ledger.on_its_way(kAaplSell, 100, t0 + 26s, kTimeout), 50);
}

// ---- Under a session --------------------------------------------------------------------------

class ClosesUnderASession : public SessionFixture {
 protected:
  ClosesUnderASession() {
    state_.positions = {aapl(100)};
    broker_->script([](ScriptedBroker::Script& s) {
      s.get_positions = [](const BrokerCall&) { return std::optional(std::vector{aapl(100)}); };
    });
  }
  static core::Position aapl(double quantity) {
    return core::Position{.account_id = "A1", .quantity = quantity, .symbol = "AAPL"};
  }
  CommandReply close(double fraction) { return call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", fraction}}); }
  // Sends one event and waits until the pump has applied it.
  void stream(core::BrokerEvent event, const std::function<bool(const core::AppState&)>& applied) {
    ASSERT_TRUE(stream_.send(std::move(event)));
    ASSERT_TRUE(eventually([&] {
      auto state = context_.gui->app_state.get();
      return state && applied(*state);
    }));
  }
  static bool shows_order(const core::AppState& state, const std::string& id, const std::string& status) {
    for (const auto& order : state.orders) {
      if (order.order_id == id && order.status == status) return true;
    }
    return false;
  }
  std::vector<std::string> sent_amounts() {
    std::vector<std::string> amounts;
    for (const auto& c : broker_->calls("place_order")) amounts.push_back(c.args.at(3));
    return amounts;
  }
};

TEST_F(ClosesUnderASession, ReportsOnTheStreamCountOnceAndFillsCountUntilThePositionShowsThem) {
  connect_session();
  ASSERT_EQ(close(0.5), text_answer("placed"));
  stream(core::event::Orders{"A1", {report("X1", "WORKING", 50)}},
         [](const core::AppState& s) { return shows_order(s, "X1", "WORKING"); });
  // The reported order and the sent one are the same: half is left.
  ASSERT_EQ(close(0.5), text_answer("placed"));
  // Each batch replaces the snapshot's orders; the ledger still knows X1 works.
  stream(core::event::Orders{"A1", {core::Order{.order_id = "Y1", .instrument = "MSFT", .side = "BUY", .quantity = 1}}},
         [](const core::AppState& s) { return s.orders.size() == 1 && s.orders[0].order_id == "Y1"; });
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"));

  // The second close fills while the first is cancelled; the position does not show it yet.
  stream(core::event::Orders{"A1", {report("X2", "FILLED", 50, 50), report("X1", "CANCELLED", 50)}},
         [](const core::AppState& s) { return shows_order(s, "X2", "FILLED"); });
  ASSERT_EQ(close(1.0), text_answer("placed"));
  stream(core::event::Positions{"A1", {aapl(50)}},
         [](const core::AppState& s) { return s.positions.size() == 1 && s.positions[0].quantity == 50; });
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way")) << "the third close is still on its way";
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"50", "50", "50"}));
}

TEST_F(ClosesUnderASession, ANewSessionForgetsTheClosesOfTheOneBefore) {
  connect_session();
  ASSERT_EQ(close(1.0), text_answer("placed"));
  EXPECT_EQ(close(1.0), refused("A close of AAPL is already on its way"));
  ASSERT_EQ(call("disconnect"), CommandReply("null"));
  ScriptedStream second;
  next_stream_ = &second;
  ASSERT_EQ(call("connect"), CommandReply("null"));
  EXPECT_EQ(close(1.0), text_answer("placed"));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"100", "100"}));
  second.close();
}

}  // namespace
}  // namespace orvantix::app::testing
