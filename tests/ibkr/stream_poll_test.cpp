// Tests of the IBKR position poll: one Positions event per cycle, a failed fetch skipped, a switch.
#include "ibkr/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/app_state.hpp"
#include "tests/ibkr/ibkr_fixture.hpp"

namespace orvantix::ibkr {
namespace {

using namespace std::chrono_literals;
using fakes::FakeContract;
using fakes::TwsRequest;
using fakes::TwsSession;
namespace msg = fakes::tws_messages;
using fixture::next_event;

class IbkrPositionPoll : public fixture::IbkrTest {
 protected:
  void SetUp() override {
    gateway_.set_positions({{"DU111", aapl_, "5", "100"}, {"DU222", aapl_, "-3", "90"}});
  }
  FakeContract aapl_{.con_id = 7, .symbol = "AAPL"};
};

TEST_F(IbkrPositionPoll, EachCycleSendsTheCurrentAccountsPositionsAndFollowsASwitch) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(start());
  core::AppState state = opened_.state;
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto got = next_event<core::event::Positions>(events());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->account_id, "DU111");
    ASSERT_EQ(got->positions.size(), 1u);
    EXPECT_EQ(got->positions[0].quantity, 5);
  }
  ASSERT_TRUE(broker().switch_account("DU222").has_value());
  // The switch shows in the state first; the next lists then belong to the new account.
  auto switched = next_event<core::event::AccountSwitched>(events());
  ASSERT_TRUE(switched.has_value());
  (void)core::apply_broker_event(state, *switched);
  auto got = next_event<core::event::Positions>(
      events(), 3000ms, [](const core::event::Positions& p) { return p.account_id == "DU222"; });
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->positions.size(), 1u);
  EXPECT_EQ(got->positions[0].quantity, -3);
  EXPECT_TRUE(core::apply_broker_event(state, *got));
  EXPECT_EQ(core::current_account_id(state), "DU222");
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].quantity, -3);
}

TEST_F(IbkrPositionPoll, AnAccountWithoutPositionsGetsAnEmptyListEveryCycle) {
  gateway_.set_positions({});
  ASSERT_TRUE(open());
  ASSERT_TRUE(start());
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto got = next_event<core::event::Positions>(events());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->positions.empty());
  }
}

TEST_F(IbkrPositionPoll, AFailedFetchSkipsTheCycleInsteadOfWipingThePositions) {
  IbkrSettings settings = fixture::fast_settings();
  settings.client.request_timeout =
      1000ms;  // also bounds the open's own answers: room for a loaded machine
  ASSERT_TRUE(open({}, settings));
  // The next two position requests go unanswered, then TWS answers again.
  auto requests = std::make_shared<std::atomic<int>>(0);
  gateway_.on(61, [requests, aapl = aapl_](TwsSession& s, const TwsRequest&) {
    if (++*requests <= 2) return;
    s.send(msg::position({"DU111", aapl, "5", "100"}));
    s.send(msg::position_end());
  });
  ASSERT_TRUE(start());
  auto got = next_event<core::event::Positions>(events(), 6000ms);  // two fetches run out first
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(requests->load(), 3);
  ASSERT_EQ(got->positions.size(), 1u) << "a failed fetch was sent as an empty list";
}

TEST_F(IbkrPositionPoll, ADisconnectBeforeTheFirstCycleSendsNoPositions) {
  IbkrSettings settings = fixture::fast_settings();
  settings.poll_steps = 1000;  // ten seconds at 10 ms a step
  ASSERT_TRUE(open({}, settings));
  ASSERT_TRUE(start());
  broker().disconnect();
  auto got = next_event<core::event::Positions>(events(), 500ms);
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace orvantix::ibkr
