// connect, disconnect and refresh through the dispatcher against a scripted back end: event
// order, refusals, failure paths, sessions that end on their own, and old sessions kept out.
#include "app/session.hpp"

#include <atomic>
#include <memory>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/page_events.hpp"
#include "tests/app/session_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

core::Position position(std::string account, std::string instrument, double quantity) {
  return core::Position{.account_id = std::move(account),
                        .position_key = core::PositionKey{.instrument_id = std::move(instrument)},
                        .quantity = quantity};
}

nlohmann::json status(bool connected, std::optional<std::string> account, std::string text) {
  return {{"connected", connected},
          {"account", account ? nlohmann::json(*account) : nlohmann::json()},
          {"status", text}};
}

class Session : public SessionFixture {};

TEST_F(Session, ConnectTellsThePageInOrderAndTheStreamComesAfterTheSecondStateUpdate) {
  broker_->script([](ScriptedBroker::Script& s) {
    s.get_positions = [](const BrokerCall&) {
      return std::optional(std::vector{position("A1", "7", 5)});
    };
    s.get_orders = [](const BrokerCall&) {
      return std::optional(std::vector{core::Order{.order_id = "O-2"}});
    };
  });
  core::ShortLocateRequest locate{.id = "L-1", .symbol = "AAPL", .requested_quantity = 100};
  stream_.send_on_start({core::event::ShortLocateUpdate{locate},
                         core::event::PriceUpdate{core::PriceQuote{.symbol = "AAPL", .bid = 1.5}}});

  // The answer is recorded among the events, so its place in the order shows.
  auto promise = std::make_shared<std::promise<void>>();
  Responder respond = [this, promise](CommandReply reply) {
    shell_->emit("<answer>", reply.value_or("error"), Delivery::Always);
    promise->set_value();
  };
  ASSERT_TRUE(dispatch_command(context_, "connect", core::JsonValue::object(), respond));
  ASSERT_EQ(promise->get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(shell_->wait_for("state-update", 3, 5s));

  auto names = shell_->names();
  ASSERT_GE(names.size(), 6u);
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 3),
              ElementsAre("connection-status", "state-update", "state-update"));
  // After the second state-update: the answer, and the stream's short-locate-update followed
  // by its state-update; the answer may fall anywhere among them.
  std::vector<std::string> rest(names.begin() + 3, names.end());
  EXPECT_THAT(rest,
              ::testing::UnorderedElementsAre("<answer>", "short-locate-update", "state-update"));
  auto locate_at = std::find(rest.begin(), rest.end(), "short-locate-update");
  EXPECT_LT(locate_at, std::find(rest.begin(), rest.end(), "state-update"));

  auto events = shell_->events();
  EXPECT_EQ(events[0].json(), status(true, "A1", "Connected"));
  auto first = events[1].json()["state"];
  EXPECT_EQ(first["orders"][0]["orderId"], "O-1");
  EXPECT_EQ(first["positions"].size(), 0u);
  auto second = events[2].json()["state"];
  EXPECT_EQ(second["orders"][0]["orderId"], "O-2");
  EXPECT_EQ(second["positions"][0]["quantity"], 5.0);
  EXPECT_EQ(shell_->events("<answer>")[0].payload, "null");
  auto locate_event = shell_->events("short-locate-update")[0].json();
  EXPECT_EQ(locate_event["id"], "L-1");
  EXPECT_EQ(last_state()["short_locate_requests"][0]["id"], "L-1");

  // The journal was opened beside the settings; the refresh's orders are its first batch, and
  // the open's, which the refresh lists again, are not journaled twice.
  EXPECT_THAT(journal_.paths(), ElementsAre("/journal/orders.db"));
  auto messages = journal_.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& batch = std::get<OrderLogBatch>(messages[0]);
  EXPECT_EQ(batch.account_id, "A1");
  ASSERT_EQ(batch.orders.size(), 1u);
  EXPECT_EQ(batch.orders[0].order_id, "O-2");

  EXPECT_TRUE(context_.gui->session.connected());
  EXPECT_FALSE(context_.gui->session.stop_requested.get());
  EXPECT_EQ(context_.gui->session.broker.get(), broker_);
}

TEST_F(Session, AFirstStateWithoutCurrentAccountAnnouncesANullAccount) {
  state_.current_account.reset();
  connect_session();
  EXPECT_EQ(shell_->events("connection-status")[0].json(), status(true, std::nullopt, "Connected"));
}

TEST_F(Session, ListsThatComeOnTheStreamAreKeptByTheRefresh) {
  state_.positions = {position("A1", "7", 3)};
  broker_->script([](ScriptedBroker::Script& s) {
    s.get_positions = [](const BrokerCall&) {
      return core::ListSnapshot<core::Position>(std::nullopt);
    };
    s.get_orders = [](const BrokerCall&) { return core::ListSnapshot<core::Order>(std::nullopt); };
  });
  ::testing::internal::CaptureStderr();
  connect_session();
  ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
  EXPECT_EQ(call("refresh"), CommandReply("null"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::Not(HasSubstr("[refresh]")));

  auto updates = state_updates();
  ASSERT_EQ(updates.size(), 3u);  // first state, connect's refresh, the command's refresh
  for (std::size_t i = 1; i < updates.size(); ++i) {
    auto state = updates[i].json()["state"];
    EXPECT_EQ(state["positions"][0]["quantity"], 3.0);
    EXPECT_EQ(state["orders"][0]["orderId"], "O-1");
  }
  // The initial sync's orders still reach the journal, once, though no refresh lists them.
  auto messages = journal_.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& batch = std::get<OrderLogBatch>(messages[0]);
  ASSERT_EQ(batch.orders.size(), 1u);
  EXPECT_EQ(batch.orders[0].order_id, "O-1");
}

TEST_F(Session, AFailedListIsPrintedAndTheOtherStillApplies) {
  broker_->script([](ScriptedBroker::Script& s) {
    s.get_positions = [](const BrokerCall&) {
      return std::optional(std::vector{position("A1", "9", 2)});
    };
    s.get_orders = [](const BrokerCall&) -> core::ListSnapshot<core::Order> {
      return std::unexpected(core::BrokerError::config("gateway gone"));
    };
    s.request_order_history = [](const BrokerCall&) -> core::BrokerResult<void> {
      return std::unexpected(core::BrokerError::http("no history"));
    };
  });
  ::testing::internal::CaptureStderr();
  connect_session();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[refresh] get_orders failed: config error: gateway gone\n"));
  EXPECT_THAT(err, HasSubstr("[refresh] request_order_history failed: HTTP error: no history\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("get_positions failed")));
  auto second = state_updates().at(1).json()["state"];
  EXPECT_EQ(second["positions"][0]["quantity"], 2.0);
  EXPECT_EQ(second["orders"][0]["orderId"], "O-1");
  // The refresh brought no order list: the open's orders are journaled in its place.
  auto messages = journal_.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& batch = std::get<OrderLogBatch>(messages[0]);
  ASSERT_EQ(batch.orders.size(), 1u);
  EXPECT_EQ(batch.orders[0].order_id, "O-1");
}

TEST_F(Session, ASecondConnectIsRefusedWhileConnected) {
  connect_session();
  EXPECT_EQ(call("connect"),
            CommandReply(std::unexpected(std::string("Already connected. Disconnect first."))));
  EXPECT_EQ(opens_.load(), 1);
  EXPECT_EQ(shell_->events("connection-status").size(), 1u);
}

TEST_F(Session, ASecondConnectIsRefusedWhileOneIsUnderWay) {
  auto gate = std::make_shared<Gate>();
  auto open = settings_->open;
  settings_->open = [gate, open](const core::Config& config) {
    gate->pass();
    return open(config);
  };
  auto promise = std::make_shared<std::promise<CommandReply>>();
  Responder respond = [promise](CommandReply reply) { promise->set_value(std::move(reply)); };
  ASSERT_TRUE(dispatch_command(context_, "connect", core::JsonValue::object(), respond));
  ASSERT_TRUE(gate->wait_arrived(1, 5s));

  EXPECT_EQ(call("connect"), CommandReply(std::unexpected(std::string(
                                 "Already connecting. Wait for the connection to finish."))));
  gate->open();
  auto first = promise->get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), CommandReply("null"));
  EXPECT_EQ(opens_.load(), 1);
}

// Every way a connect fails leaves GuiState as it was, tells the page nothing, lets go of a
// back end it opened, and lets the next connect through.
struct ConnectFailure {
  std::string name;
  std::function<void(SessionFixture&, SessionSettings&, GuiState&)> arrange;
  std::string text;
  bool opened;  // the back end was opened, so it must be disconnected again
};

class ConnectFailures : public SessionFixture,
                        public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailures, LeaveNothingBehindAndReleaseTheConnectingMark) {
  const ConnectFailure& failure = GetParam();
  auto settings = *settings_;
  failure.arrange(*this, *settings_, *context_.gui);

  EXPECT_EQ(call("connect"), CommandReply(std::unexpected(failure.text)));
  GuiState& gui = *context_.gui;
  EXPECT_FALSE(gui.session.connected());
  EXPECT_EQ(gui.session.broker.get(), nullptr);
  EXPECT_FALSE(gui.app_state.get().has_value());
  EXPECT_FALSE(gui.session.order_log_tx.get().has_value());
  EXPECT_THAT(shell_->events(), IsEmpty());
  EXPECT_EQ(broker_->calls("disconnect").size(), failure.opened ? 1u : 0u);
  EXPECT_EQ(stream_.starts(), 0);

  // The mark is free again: with the failure gone, the next connect opens the session.
  *settings_ = settings;
  gui.config.set(loaded_config());
  open_failure_.reset();
  EXPECT_EQ(call("connect"), CommandReply("null"));
  EXPECT_TRUE(gui.session.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectFailures,
    ::testing::Values(
        ConnectFailure{
            "NoConfig",
            [](SessionFixture&, SessionSettings&, GuiState& gui) { gui.config.set(std::nullopt); },
            "No config loaded. Press Escape to configure.", false},
        ConnectFailure{"OpenFails",
                       [](SessionFixture& f, SessionSettings&, GuiState&) {
                         f.open_failure_ = core::BrokerError::login("wrong password");
                       },
                       "Connection failed: login failed: wrong password", false},
        ConnectFailure{"OpenThrows",
                       [](SessionFixture&, SessionSettings& s, GuiState&) {
                         s.open =
                             [](const core::Config&) -> core::BrokerResult<core::OpenedBroker> {
                           throw std::runtime_error("open blew up");
                         };
                       },
                       "Task join error: open blew up", false},
        ConnectFailure{
            "NoJournalPath",
            [](SessionFixture&, SessionSettings& s, GuiState&) {
              s.journal_path = []() -> std::expected<std::filesystem::path, core::BrokerError> {
                return std::unexpected(
                    core::BrokerError::config("Cannot determine APPDATA directory"));
              };
            },
            "Failed to determine DB path: config error: Cannot determine APPDATA directory", true},
        ConnectFailure{
            "JournalDoesNotStart",
            [](SessionFixture&, SessionSettings& s, GuiState&) {
              s.start_journal =
                  [](const std::filesystem::path&) -> std::expected<OrderLogSender, std::string> {
                return std::unexpected(
                    std::string("Failed to spawn order-logger thread: no threads"));
              };
            },
            "Failed to start order logger: Failed to spawn order-logger thread: no threads", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Session, TheLiveAccountGuardFailsTheConnect) {
  open_failure_ = core::BrokerError::live_account_guard("L1", false);
  EXPECT_EQ(call("connect"), CommandReply(std::unexpected(
                                 std::string("Connection failed: live account guard: account L1 is "
                                             "not a paper account (paperMoney=Some(false)). "
                                             "Set allow_live = true to trade on live accounts."))));
  EXPECT_THAT(shell_->events(), IsEmpty());
  open_failure_.reset();
  EXPECT_EQ(call("connect"), CommandReply("null"));
}

TEST_F(Session, DisconnectWithoutSessionOnlyTellsThePage) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("disconnect"), CommandReply("null"));
  }
  EXPECT_THAT(broker_->calls(), IsEmpty());
  auto statuses = shell_->events("connection-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].json(), status(false, std::nullopt, "Disconnected"));
  EXPECT_TRUE(context_.gui->session.stop_requested.get());
  EXPECT_FALSE(context_.gui->session.connected());
}

TEST_F(Session, DisconnectEndsTheSessionAndItsPump) {
  settings_->pump_receive_timeout = 20ms;
  connect_session();
  EXPECT_EQ(call("disconnect"), CommandReply("null"));
  GuiState& gui = *context_.gui;
  EXPECT_TRUE(gui.session.stop_requested.get());
  EXPECT_FALSE(gui.session.connected());
  EXPECT_EQ(gui.session.broker.get(), nullptr);
  EXPECT_FALSE(gui.session.order_log_tx.get().has_value());
  EXPECT_TRUE(gui.app_state.get().has_value());  // the last snapshot stays
  EXPECT_EQ(broker_->calls("disconnect").size(), 1u);
  auto messages = journal_.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(std::holds_alternative<OrderLogShutdown>(messages.back()));
  EXPECT_EQ(shell_->events("connection-status").back().json(),
            status(false, std::nullopt, "Disconnected"));

  // The pump ends at its next look and drops its end of the stream.
  EXPECT_TRUE(eventually([&] { return stream_.receiver_gone(); }));

  // No session: refresh answers null and tells the page nothing.
  auto updates = state_updates().size();
  EXPECT_EQ(call("refresh"), CommandReply("null"));
  EXPECT_EQ(state_updates().size(), updates);
  EXPECT_EQ(shell_->events("connection-status").size(), 2u);  // no "Connection lost" after it
}

TEST_F(Session, AStreamThatEndsEndsTheSessionAndTellsThePage) {
  connect_session();
  stream_.close();
  ASSERT_TRUE(shell_->wait_for("connection-status", 2, 5s));
  EXPECT_EQ(shell_->events("connection-status")[1].json(),
            status(false, std::nullopt, "Connection lost"));
  GuiState& gui = *context_.gui;
  EXPECT_TRUE(eventually([&] { return !gui.session.connected(); }));
  EXPECT_TRUE(gui.session.stop_requested.get());
  EXPECT_EQ(gui.session.broker.get(), nullptr);
  EXPECT_FALSE(gui.session.order_log_tx.get().has_value());
  EXPECT_EQ(broker_->calls("disconnect").size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OrderLogShutdown>(journal_.messages().back()));
  // A new connect is let in.
  ScriptedStream second;
  next_stream_ = &second;
  EXPECT_EQ(call("connect"), CommandReply("null"));
  second.close();
}

// The trader may disconnect and connect again while a lost session's end is still taking its
// back end apart. When that end finishes, the new session is still connected, a second
// connect is still refused, and the page is not told the new session was lost.
TEST_F(Session, ALostSessionsEndThatFinishesLastLeavesTheNewSessionConnected) {
  connect_session();
  const std::uint64_t lost = context_.gui->session.generation();
  ScriptedStream second;
  broker_->script([&](ScriptedBroker::Script& s) {
    s.disconnect = [&, first = std::make_shared<std::atomic<bool>>(true)](const BrokerCall&) {
      if (!first->exchange(false)) return;
      // While the lost session's back end closes, the trader disconnects and connects again.
      EXPECT_EQ(call("disconnect"), CommandReply("null"));
      next_stream_ = &second;
      EXPECT_EQ(call("connect"), CommandReply("null"));
    };
  });
  // The end the pump makes of a lost stream, run here so that it is over when it returns.
  ASSERT_TRUE(end_session(context_, kStatusConnectionLost, EndCause::stream_lost(lost)));
  ASSERT_TRUE(second.wait_started(5s));

  EXPECT_TRUE(context_.gui->session.connected());
  EXPECT_EQ(call("connect"),
            CommandReply(std::unexpected(std::string("Already connected. Disconnect first."))));
  const auto statuses = shell_->events("connection-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().json(), status(true, "A1", "Connected"));
  for (const auto& told : statuses) EXPECT_NE(told.json()["status"], "Connection lost");
  EXPECT_TRUE(std::holds_alternative<OrderLogShutdown>(journal_.messages(0).back()));
  EXPECT_NE(context_.gui->session.broker.get(), nullptr) << "the new session keeps its broker";
  second.close();
}

// An end may come while "connect" stores its session, and find some of its parts not yet
// stored: the connect takes apart what is left when it returns, so no back end stays open and
// no journal stays unshut for a session that is over.
TEST_F(Session, AConnectWhoseSessionEndedWhileItStoredTakesApartWhatTheEndMissed) {
  GuiState& gui = *context_.gui;
  {
    auto attempt = begin_connect(gui);
    ASSERT_TRUE(attempt.has_value());
    auto journal = journal_.start("/journal/orders.db");
    ASSERT_TRUE(journal.has_value());
    attempt->store(broker_, state_, std::move(*journal), *settings_);
    // An end that took its parts before the store put them: the session is over, its parts
    // are still stored.
    ASSERT_TRUE(gui.session.lifecycle.begin_end(EndCause::disconnect()).has_value());
    EXPECT_NE(gui.session.broker.get(), nullptr);
  }
  EXPECT_EQ(gui.session.broker.get(), nullptr);
  EXPECT_FALSE(gui.session.order_log_tx.get().has_value());
  EXPECT_EQ(broker_->calls("disconnect").size(), 1u);
  const auto messages = journal_.messages(0);
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(std::holds_alternative<OrderLogShutdown>(messages.back()));
  EXPECT_FALSE(gui.session.connected());
}

TEST_F(Session, AStreamThatNeverStartsEndsTheSessionAsLost) {
  settings_->open = [this](const core::Config&) -> core::BrokerResult<core::OpenedBroker> {
    return core::OpenedBroker{broker_, state_,
                              stream_.starter(core::BrokerError::websocket("closed"))};
  };
  EXPECT_EQ(call("connect"), CommandReply("null"));
  ASSERT_TRUE(shell_->wait_for("connection-status", 2, 5s));
  EXPECT_EQ(shell_->events("connection-status")[1].json(),
            status(false, std::nullopt, "Connection lost"));
  EXPECT_TRUE(eventually([&] { return !context_.gui->session.connected(); }));
}

TEST_F(Session, AnOldPumpNeverReachesANewerSession) {
  settings_->pump_receive_timeout = 5s;  // the old pump is still waiting when the new session opens
  connect_session();
  ASSERT_EQ(call("disconnect"), CommandReply("null"));
  ScriptedStream second;
  next_stream_ = &second;
  state_.orders.clear();
  ASSERT_EQ(call("connect"), CommandReply("null"));
  ASSERT_TRUE(second.wait_started(5s));
  auto updates = state_updates().size();
  auto statuses = shell_->events("connection-status").size();

  // The old stream's news is neither applied nor journaled, and its end tears nothing down.
  stream_.send(core::event::Orders{"A1", {core::Order{.order_id = "OLD"}}});
  stream_.close();
  // The new stream's news still flows, so the old pump had its chance first.
  second.send(core::event::PriceUpdate{core::PriceQuote{.symbol = "NEW", .bid = 2.0}});
  ASSERT_TRUE(shell_->wait_for("state-update", updates + 1, 5s));
  EXPECT_TRUE(last_state()["prices"].contains("NEW"));
  EXPECT_EQ(last_state()["orders"].size(), 0u);
  std::this_thread::sleep_for(50ms);  // room for a wrong teardown to show
  EXPECT_EQ(shell_->events("connection-status").size(), statuses);
  EXPECT_TRUE(context_.gui->session.connected());
  ASSERT_EQ(journal_.opened(), 2u);
  for (const auto& message : journal_.messages(1)) {
    if (auto* batch = std::get_if<OrderLogBatch>(&message)) {
      EXPECT_NE(batch->orders[0].order_id, "OLD");
    }
  }
  second.close();
}

TEST_F(Session, ALateRefreshNeverAppliesToANewerSession) {
  auto gate = std::make_shared<Gate>();
  connect_session();
  broker_->script([gate](ScriptedBroker::Script& s) {
    s.get_positions = [gate, calls = std::make_shared<std::atomic<int>>(0)](const BrokerCall&) {
      if (calls->fetch_add(1) == 0) gate->pass();  // only the first refresh waits
      return std::optional(std::vector{position("A1", "LATE", 1)});
    };
  });
  auto promise = std::make_shared<std::promise<CommandReply>>();
  Responder respond = [promise](CommandReply reply) { promise->set_value(std::move(reply)); };
  ASSERT_TRUE(dispatch_command(context_, "refresh", core::JsonValue::object(), respond));
  ASSERT_TRUE(gate->wait_arrived(1, 5s));

  ASSERT_EQ(call("disconnect"), CommandReply("null"));
  ScriptedStream second;
  next_stream_ = &second;
  broker_->script([](ScriptedBroker::Script& s) {
    s.get_positions = [](const BrokerCall&) {
      return std::optional(std::vector<core::Position>{});
    };
    s.get_orders = [](const BrokerCall&) {
      return std::optional(std::vector{core::Order{.order_id = "NEW"}});
    };
  });
  ASSERT_EQ(call("connect"), CommandReply("null"));
  auto updates = state_updates().size();
  gate->open();
  auto late = promise->get_future();
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), CommandReply("null"));

  EXPECT_EQ(state_updates().size(), updates);
  auto state = context_.gui->app_state.get();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->positions.empty());
  // The newer session's journal holds its open's orders and its own refresh's, never the
  // late refresh's of the session before.
  for (const auto& message : journal_.messages(1)) {
    if (auto* batch = std::get_if<OrderLogBatch>(&message)) {
      EXPECT_NE(batch->orders[0].order_id, "O-2");
    }
  }
  second.close();
}

}  // namespace
}  // namespace orvantix::app::testing
