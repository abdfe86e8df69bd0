// "switch_account": the live-account guard, the back end's answer, the event and the refresh,
// and the new account's lists in the snapshot whichever comes first, the pump's event or the
// refresh.
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>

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
  CommandReply switch_to(const std::string& id) {
    return run("switch_account", {{"accountId", id}});
  }

  // Dispatches a command without waiting for its answer.
  std::future<CommandReply> start(std::string_view name, JsonValue args = JsonValue::object()) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    Responder respond = [promise](CommandReply reply) { promise->set_value(std::move(reply)); };
    EXPECT_TRUE(dispatch_command(context, name, std::move(args), respond)) << name;
    return answer;
  }
  static CommandReply answer_of(std::future<CommandReply>& answer) {
    if (answer.wait_for(kAnswerTimeout) != std::future_status::ready)
      return refused("(no answer in time)");
    return answer.get();
  }
  std::vector<std::optional<std::string>> position_symbols() {
    std::vector<std::optional<std::string>> symbols;
    const auto state = gui->app_state.get();
    for (const auto& position : state->positions) symbols.push_back(position.symbol);
    return symbols;
  }
};

core::Position position_of(const std::string& account, const std::string& symbol) {
  return core::Position{.account_id = account, .quantity = 7, .symbol = symbol};
}

TEST_F(SwitchAccount, TheGuardStopsEveryAccountNotListedAsPaper) {
  open_session(accounts_state());
  for (const char* id : {"LIVE-1", "UNSURE-1", "NOT-LISTED", "acc-2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(switch_to(id), refused(std::string("Blocked: ") + id +
                                     " is a live account (enable Allow Live Accounts in config)"));
  }
  EXPECT_TRUE(broker->calls().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(SwitchAccount, TheGuardComesBeforeTheBrokerCheck) {
  EXPECT_EQ(switch_to("ACC-2"),
            refused("Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)"))
      << "no snapshot";
  gui->config.set(std::nullopt);
  EXPECT_EQ(switch_to("ACC-2"),
            refused("Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)"))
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
            (std::vector<BrokerCall>{{"switch_account", {"LIVE-1"}},
                                     {"switch_account", {"NOT-LISTED"}}}));
}

TEST_F(SwitchAccount, ABackEndFailureIsWrappedAndNothingFollows) {
  open_session(accounts_state());
  broker->script([](ScriptedBroker::Script& s) {
    s.switch_account = [](const BrokerCall&) -> core::BrokerResult<void> {
      return std::unexpected(core::BrokerError::config("Account ACC-2 is not a managed account"));
    };
  });
  EXPECT_EQ(switch_to("ACC-2"),
            refused("Switch failed: config error: Account ACC-2 is not a managed account"));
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
  EXPECT_EQ(status,
            (JsonValue{{"connected", true}, {"account", "ACC-2"}, {"status", "Connected"}}));
  EXPECT_EQ(shell->events("state-update").size(), 1u);
}

// The page learns which account is current only from the state it is sent. The switch's
// refresh sends it; when that refresh's job cannot run on the pool, or its broker calls fail,
// the page must learn the new account all the same, or it keeps trading on the old one's screen.
TEST_F(SwitchAccount, ThePageLearnsTheNewAccountWhateverBecomesOfTheRefresh) {
  using Positions = core::ListSnapshot<core::Position>;
  struct Case {
    const char* name;
    std::function<Positions(const BrokerCall&)> get_positions;
  };
  const Case cases[] = {
      {"the refresh brings the lists",
       [](const BrokerCall&) -> Positions {
         return std::optional(std::vector{position_of("ACC-2", "NEW")});
       }},
      {"the back end refuses the lists",
       [](const BrokerCall&) -> Positions {
         return std::unexpected(core::BrokerError::config("gateway gone"));
       }},
      {"the refresh's job fails on the pool",
       [](const BrokerCall&) -> Positions { throw std::runtime_error("worker lost"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker = std::make_shared<ScriptedBroker>();
    shell->clear();
    open_session(accounts_state());
    broker->script([&](ScriptedBroker::Script& s) { s.get_positions = c.get_positions; });
    ASSERT_EQ(switch_to("ACC-2"), CommandReply("null"));
    const JsonValue page = page_state(shell->events("state-update"));
    ASSERT_TRUE(page.contains("current_account")) << "no state told the page of the switch";
    EXPECT_EQ(page["current_account"]["id"], "ACC-2");
  }
}

// A session replaced while the back end answers keeps its own account: the old session's
// switch neither moves it nor announces it.
TEST_F(SwitchAccount, ASwitchAnsweredAfterTheSessionWasReplacedLeavesTheNewSessionAlone) {
  open_session(accounts_state());
  broker->script([&](ScriptedBroker::Script& s) {
    s.switch_account = [&](const BrokerCall&) -> core::BrokerResult<void> {
      gui->session.lifecycle.begin_end(EndCause::disconnect());
      gui->app_state.set(accounts_state());
      return {};
    };
  });
  EXPECT_EQ(switch_to("ACC-2"), CommandReply("null"));
  auto state = gui->app_state.get();
  ASSERT_TRUE(state);
  EXPECT_EQ(core::current_account_id(*state), std::optional<std::string>("ACC-1"));
  EXPECT_TRUE(shell->events("connection-status").empty());
  EXPECT_TRUE(broker->calls("get_positions").empty()) << "no refresh for a session that is gone";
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
        return std::optional(
            std::vector<core::Position>{{.account_id = "ACC-2", .quantity = 7, .symbol = "NEW"}});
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

// A refresh that fetched before the switch and answers after it holds the old account's
// lists: applied then, they would show positions the new account does not hold, and a close
// of one would send a real order there.
TEST_F(SwitchAccount, ARefreshFetchedBeforeASwitchDropsItsListsAndTheSwitchsOwnRefreshApplies) {
  open_session(accounts_state());
  auto gate = std::make_shared<Gate>();
  broker->script([gate, calls = std::make_shared<std::atomic<int>>(0)](ScriptedBroker::Script& s) {
    s.get_positions = [gate, calls](const BrokerCall&) -> core::ListSnapshot<core::Position> {
      if (calls->fetch_add(1) == 0) {
        gate->pass();  // the first refresh, still for ACC-1
        return std::optional(std::vector{position_of("ACC-1", "STALE")});
      }
      return std::optional(std::vector{position_of("ACC-2", "NEW")});
    };
    s.get_orders = [](const BrokerCall&) -> core::ListSnapshot<core::Order> {
      return std::optional(std::vector<core::Order>{});
    };
  });
  auto late = start("refresh");
  ASSERT_TRUE(gate->wait_arrived(1, kAnswerTimeout));

  ASSERT_EQ(switch_to("ACC-2"), CommandReply("null"));
  EXPECT_EQ(position_symbols(), (std::vector<std::optional<std::string>>{"NEW"}));

  gate->open();
  ASSERT_EQ(answer_of(late), CommandReply("null"));
  auto state = gui->app_state.get();
  EXPECT_EQ(core::current_account_id(*state), "ACC-2");
  EXPECT_EQ(position_symbols(), (std::vector<std::optional<std::string>>{"NEW"}))
      << "the late lists were dropped";
}

// While the back end takes the switch it may answer for the new account before the snapshot
// shows it; a refresh fetched then cannot tell whose lists it holds.
TEST_F(SwitchAccount, ARefreshFetchedWhileASwitchIsUnderWayDropsItsLists) {
  open_session(accounts_state());
  auto gate = std::make_shared<Gate>();
  auto switched = std::make_shared<std::atomic<bool>>(false);
  broker->script([gate, switched](ScriptedBroker::Script& s) {
    s.switch_account = [gate, switched](const BrokerCall&) -> core::BrokerResult<void> {
      switched->store(true);  // the back end works on ACC-2 from here; its answer is late
      gate->pass();
      return {};
    };
    s.get_positions = [switched](const BrokerCall&) -> core::ListSnapshot<core::Position> {
      return std::optional(
          std::vector{*switched ? position_of("ACC-2", "NEW") : position_of("ACC-1", "OLD-2")});
    };
  });
  auto switching = start("switch_account", {{"accountId", "ACC-2"}});
  ASSERT_TRUE(gate->wait_arrived(1, kAnswerTimeout));

  ASSERT_EQ(run("refresh"), CommandReply("null"));
  EXPECT_EQ(core::current_account_id(*gui->app_state.get()), "ACC-1");
  EXPECT_EQ(position_symbols(), (std::vector<std::optional<std::string>>{"OLD"}))
      << "the new account's lists never go in under the old account";

  gate->open();
  ASSERT_EQ(answer_of(switching), CommandReply("null"));
  EXPECT_EQ(core::current_account_id(*gui->app_state.get()), "ACC-2");
  EXPECT_EQ(position_symbols(), (std::vector<std::optional<std::string>>{"NEW"}));
  // Once no switch is under way, a refresh applies again.
  broker->script([](ScriptedBroker::Script& s) {
    s.get_positions = [](const BrokerCall&) -> core::ListSnapshot<core::Position> {
      return std::optional(std::vector{position_of("ACC-2", "LATER")});
    };
  });
  ASSERT_EQ(run("refresh"), CommandReply("null"));
  EXPECT_EQ(position_symbols(), (std::vector<std::optional<std::string>>{"LATER"}));
}

}  // namespace
}  // namespace orvantix::app::testing
