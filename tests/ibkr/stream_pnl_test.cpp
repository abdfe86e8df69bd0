// Tests of the IBKR profit-and-loss thread: each update as the account's metrics, and a switch.
#include "ibkr/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "tests/ibkr/ibkr_fixture.hpp"

namespace orvantix::ibkr {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSummaryRow;
using fakes::TwsRequest;
using fakes::TwsSession;
namespace msg = fakes::tws_messages;
using fixture::next_event;

using fixture::kV;

// Builds ten summary rows for one account, with values 1 to 10 times scale. At scale 100,
// AvailableFunds is "100.000000" and RealizedPnL is "1000.000000". Giving each account its own
// scale lets a test tell which account's rows reached a metrics event.
std::vector<FakeSummaryRow> summary_of(const std::string& account, double scale) {
  auto value = [&](double v) { return std::to_string(v * scale); };
  return {
      {account, "AvailableFunds", value(1)}, {account, "EquityWithLoanValue", value(2)},
      {account, "InitMarginReq", value(3)},  {account, "MaintMarginReq", value(4)},
      {account, "NetLiquidation", value(5)}, {account, "TotalCashValue", value(6)},
      {account, "BuyingPower", value(7)},    {account, "SettledCash", value(8)},
      {account, "UnrealizedPnL", value(9)},  {account, "RealizedPnL", value(10)},
  };
}

class IbkrPnlStream : public fixture::IbkrTest {
 protected:
  // Every test starts with DU111's rows at scale 100. This is where the expected funds 100, equity
  // 200 and the rest up to net liquidation 500 come from.
  void SetUp() override { gateway_.set_summary(summary_of("DU111", 100)); }

  std::optional<core::event::AccountMetrics> next_metrics() {
    return next_event<core::event::AccountMetrics>(events());
  }
};

TEST_F(IbkrPnlStream, EachUpdateIsAFreshSummaryWithTheUpdatesFigures) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(start());
  int req_id = pnl_request_id();
  // Each case gives the P&L update's daily, unrealized and realized figures, then the metrics
  // expected from them. Unrealized becomes open_pl, realized becomes day_closed_pl (0 when absent)
  // and daily becomes day_net_pl. In "no realized figure", daily -1 and unrealized 2 give open_pl
  // 2, day_closed_pl 0 and day_net_pl -1. The summary's own UnrealizedPnL and RealizedPnL rows
  // (900, 1000) never show up, even when the update lacks those figures.
  struct Case {
    const char* name;
    std::optional<double> daily, unrealized, realized;
    std::optional<double> open_pl, day_closed_pl, day_net_pl;
  } cases[] = {
      {"all figures", 12.5, -3.25, 7, -3.25, 7, 12.5},
      {"no unrealized figure", 12.5, {}, 7, {}, 7, 12.5},
      {"no realized figure", -1, 2, {}, 2, 0, -1},
      {"only the daily figure", 4, {}, {}, {}, 0, 4},
      {"no value at all", {}, {}, {}, {}, 0, {}},
  };
  // The cases run in turn on one subscription, so each one checks a whole fresh result. "no value
  // at all" must not keep the 12.5 or 7 left by the earlier cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.push(msg::pnl(req_id, c.daily, c.unrealized, c.realized, kV));
    auto got = next_metrics();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->account_id, "DU111");
    // Each summary value arrives scaled by its row: equity 200 is EquityWithLoanValue,
    // cash_without_loan 600 is TotalCashValue and stock_buying_power 700 is BuyingPower.
    // SettledCash (800) has no field in the expected value.
    EXPECT_EQ(got->metrics, (core::AccountMetrics{
                                .available_funds = 100,
                                .open_pl = c.open_pl,
                                .equity = 200,
                                .initial_margin = 300,
                                .maintenance_margin = 400,
                                .net_liquidation = 500,
                                .cash_without_loan = 600,
                                .stock_buying_power = 700,
                                .day_closed_pl = c.day_closed_pl,
                                .day_net_pl = c.day_net_pl,
                            }));
  }
}

TEST_F(IbkrPnlStream, WithoutSummaryRowsOnlyTheUpdatesFiguresAreSent) {
  // With no summary rows, every summary field stays unset, so the metrics equal the update's three
  // figures alone.
  gateway_.set_summary({});
  ASSERT_TRUE(open());
  ASSERT_TRUE(start());
  gateway_.push(msg::pnl(pnl_request_id(), 5, 1, 2, kV));
  auto got = next_metrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->metrics,
            (core::AccountMetrics{.open_pl = 1, .day_closed_pl = 2, .day_net_pl = 5}));
}

TEST_F(IbkrPnlStream, AFailedSummaryKeepsTheLastGoodFigures) {
  IbkrSettings settings = fixture::fast_settings();
  settings.client.request_timeout =
      1000ms;  // also bounds the open's own answers: room for a loaded machine
  ASSERT_TRUE(open({}, settings));
  ASSERT_TRUE(start());
  int req_id = pnl_request_id();
  // The first update is answered normally, which gives the figures that the failed fetch below
  // must keep.
  gateway_.push(msg::pnl(req_id, 1, 1, 1, kV));
  ASSERT_TRUE(next_metrics().has_value());
  // This empty handler for the account-summary request (62) never answers, so the summary fetched
  // for the second update can only run out its 1000 ms limit.
  gateway_.on(62, [](TwsSession&, const TwsRequest&) {});  // TWS stops answering summaries
  gateway_.push(msg::pnl(req_id, 2, 2, 2, kV));
  auto got = next_metrics();
  ASSERT_TRUE(got.has_value());
  // Net liquidation 500 comes from the first, good summary, while day_net_pl 2 is the second
  // update's daily figure.
  EXPECT_EQ(got->metrics.net_liquidation, 500);
  EXPECT_EQ(got->metrics.day_net_pl, 2);
}

TEST_F(IbkrPnlStream, ASwitchReachesTheStateAndTheSubscriptionFollowsIt) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(start());
  // After start, the summary holds both accounts, with DU222 at scale 1000. A net liquidation of
  // 5000 later proves that DU222's own rows were used.
  gateway_.set_summary([] {
    auto rows = summary_of("DU111", 100);
    auto other = summary_of("DU222", 1000);
    rows.insert(rows.end(), other.begin(), other.end());
    return rows;
  }());
  // This is a copy of the opened state, to which the events are applied as the application would
  // apply them.
  core::AppState state = opened_.state;
  // This is the id of the first P&L subscription, which the cancel (93) after the switch must
  // name.
  int old_id = pnl_request_id(1);
  ASSERT_TRUE(broker().switch_account("DU222").has_value());

  auto switched = next_event<core::event::AccountSwitched>(events());
  ASSERT_TRUE(switched.has_value()) << "the switch never reached the event stream";
  EXPECT_EQ(switched->account_id, "DU222");
  (void)core::apply_broker_event(state, *switched);
  EXPECT_EQ(core::current_account_id(state), "DU222");

  // The switch must produce a second P&L request (92), and it must be for DU222.
  auto second = gateway_.wait_for(92, 2000ms, 2);
  ASSERT_TRUE(second.has_value()) << "the P&L subscription did not follow the switch";
  EXPECT_EQ(second->field("account"), "DU222");
  auto cancel = gateway_.wait_for(93, 2000ms);
  ASSERT_TRUE(cancel.has_value()) << "the old subscription was not cancelled";
  EXPECT_EQ(cancel->field("reqId"), std::to_string(old_id));

  // The update goes to the reqId read from the new subscription request itself.
  gateway_.push(msg::pnl(std::stoi(second->field("reqId")), 3, 4, 5, kV));
  auto got = next_metrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->account_id, "DU222");
  EXPECT_EQ(got->metrics.net_liquidation, 5000);
  // Once the switch has been applied, the state must accept DU222's metrics, and its day_net_pl
  // must be the update's daily 3.
  EXPECT_TRUE(core::apply_broker_event(state, *got));
  EXPECT_EQ(state.metrics->day_net_pl, 3);
}

TEST_F(IbkrPnlStream, ASwitchBeforeTheStreamStartsIsFollowedOnceItRuns) {
  ASSERT_TRUE(open());
  // The switch comes between open and start. The thread must still subscribe for DU222 once it
  // runs.
  ASSERT_TRUE(broker().switch_account("DU222").has_value());
  ASSERT_TRUE(start());
  auto second = gateway_.wait_for(92, 2000ms, 2);
  ASSERT_TRUE(second.has_value()) << "the thread kept the subscription of the old account";
  EXPECT_EQ(second->field("account"), "DU222");
}

TEST_F(IbkrPnlStream, TwsEndingTheSubscriptionEndsOnlyThisThread) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(start());
  int req_id = pnl_request_id();
  // An error on the subscription's own id ends it. The update pushed on that id afterwards must
  // yield no metrics within 300 ms.
  gateway_.push(msg::error(req_id, 321, "Error validating request", kV));
  gateway_.push(msg::pnl(req_id, 1, 1, 1, kV));
  EXPECT_FALSE(next_event<core::event::AccountMetrics>(events(), 300ms).has_value());
  // The other two threads go on.
  EXPECT_TRUE(next_event<core::event::Positions>(events()).has_value());
  // An open order pushed after the P&L thread has ended must still become an Orders event.
  gateway_.push(msg::open_order({.order_id = 3, .contract = {.con_id = 1, .symbol = "AAPL"}}, kV));
  EXPECT_TRUE(next_event<core::event::Orders>(events()).has_value());
}

}  // namespace
}  // namespace orvantix::ibkr
