// "switch_account": the live-account guard, the back end's answer, the event and the refresh,
// and the new account's lists in the snapshot whichever comes first, the pump's event or the
// refresh.
#include <gtest/gtest.h>

#include "tests/app/command_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using core::JsonValue;

core::Config config_allowing_live(bool allow) {
  core::Config config;
  config.broker.base_url = "https://dx.example";
  config.account.allow_live = allow;
  return config;
}

// Two paper accounts and the ones the guard must stop, "ACC-1" current.
core::AppState accounts_state() {
  core::AppState state = state_with_account("ACC-1");
  state.accounts = {
      {.id = "ACC-1", .paper_money = true},
      {.id = "ACC-2", .paper_money = true},
      {.id = "LIVE-1", .paper_money = false},
      {.id = "UNSURE-1"},
  };
  state.positions = {{.account_id = "ACC-1", .quantity = 5, .symbol = "OLD"}};
  return state;
}

class SwitchAccount : public CommandTest {
 protected:
  SwitchAccount() : CommandTest(config_allowing_live(false)) {}
  CommandReply switch_to(const std::string& id) { return run("switch_account", {{"accountId", id}}); }
};

TEST_F(SwitchAccount, TheGuardStopsEveryAccountNotListedAsPaper) {
  open_session(accounts_state());
  for (const char* id : {"LIVE-1", "UNSURE-1", "NOT-LISTED", "acc-2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(switch_to(id),
              refused(std::string("Blocked: ") + id + " is a live account (enable Allow Live Accounts in config)"));
  }
  EXPECT_TRUE(broker->calls().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(SwitchAccount, TheGuardComesBeforeTheBrokerCheck) {
  EXPECT_EQ(switch_to("ACC-2"), refused("Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)"))
      << "no snapshot";
  gui->config.set(std::nullopt);
  EXPECT_EQ(switch_to("ACC-2"), refused("Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)"))
      << "no configuration guards as allow_live false";
  gui->config.set(config_allowing_live(true));
  EXPECT_EQ(switch_to("ACC-2"), refused("Not connected"));
}

TEST_F(SwitchAccount, AllowLiveSendsAnyAccountWithoutLookingAtTheSnapshot) {
  gui->config.set(config_allowing_live(true));
  open_session(accounts_state());
  EXPECT_EQ(switch_to("LIVE-1"), CommandReply("null"));
  EXPECT_EQ(switch_to("NOT-LISTED"), CommandReply("null"));
  EXPECT_EQ(broker->calls("switch_account"),
            (std::vector<BrokerCall>{{"switch_account", {"LIVE-1"}}, {"switch_account", {"NOT-LISTED"}}}));
}

TEST_F(SwitchAccount, ABackEndFailureIsWrappedAndNothingFollows) {
  open_session(accounts_state());
  broker->script([](ScriptedBroker::Script& s) {
    s.switch_account = [](const BrokerCall&) -> core::BrokerResult<void> {
      return std::unexpected(core::BrokerError::config("Account ACC-2 is not a managed account"));
    };
  });
  EXPECT_EQ(switch_to("ACC-2"), refused("Switch failed: config error: Account ACC-2 is not a managed account"));
  EXPECT_EQ(broker->operations(), (std::vector<std::string>{"switch_account"})) << "no refresh";
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(core::current_account_id(*gui->app_state.get()), "ACC-1");
}

TEST_F(SwitchAccount, SuccessEmitsTheNewAccountThenRefreshes) {
  open_session(accounts_state());
  EXPECT_EQ(switch_to("ACC-2"), CommandReply("null"));
  auto operations = broker->operations();
  ASSERT_FALSE(operations.empty());
  EXPECT_EQ(operations.front(), "switch_account");
  EXPECT_EQ(broker->calls("get_positions").size(), 1u) << "the refresh ran";
  auto names = shell->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "connection-status");
  auto status = shell->events("connection-status").front().json();
  EXPECT_EQ(status, (JsonValue{{"connected", true}, {"account", "ACC-2"}, {"status", "Connected"}}));
  EXPECT_EQ(shell->events("state-update").size(), 1u);
}

TEST_F(SwitchAccount, SwitchingToTheCurrentAccountStillCallsAndRefreshes) {
  open_session(accounts_state());
  EXPECT_EQ(switch_to("ACC-1"), CommandReply("null"));
  EXPECT_EQ(broker->calls("switch_account").size(), 1u);
  EXPECT_EQ(broker->calls("get_positions").size(), 1u);
  EXPECT_EQ(shell->events("connection-status").size(), 1u);
}

// The back end reports the switch as AccountSwitched; the pump may apply it before the
// refresh or after it. Either way the snapshot ends with the new account current and the
// lists the refresh fetched for it.
TEST_F(SwitchAccount, TheNewAccountsListsStayWhicheverComesFirst) {
  for (bool event_first : {true, false}) {
    SCOPED_TRACE(event_first ? "the event before the refresh" : "the refresh before the event");
    broker = std::make_shared<ScriptedBroker>();
    open_session(accounts_state());
    auto pump = [this] {
      auto state = gui->app_state.lock();
      core::apply_broker_event(**state, core::event::AccountSwitched{"ACC-2"});
    };
    broker->script([&](ScriptedBroker::Script& s) {
      if (event_first) {
        s.switch_account = [&](const BrokerCall&) -> core::BrokerResult<void> {
          pump();
          return {};
        };
      }
      s.get_positions = [](const BrokerCall&) -> core::ListSnapshot<core::Position> {
        return std::optional(std::vector<core::Position>{{.account_id = "ACC-2", .quantity = 7, .symbol = "NEW"}});
      };
    });
    ASSERT_EQ(switch_to("ACC-2"), CommandReply("null"));
    if (!event_first) pump();

    auto state = gui->app_state.get();
    EXPECT_EQ(core::current_account_id(*state), "ACC-2");
    ASSERT_EQ(state->positions.size(), 1u);
    EXPECT_EQ(state->positions[0].symbol, "NEW");
  }
}

}  // namespace
}  // namespace orvantix::app::testing
