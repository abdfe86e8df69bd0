// The session end to end through dispatch_command: the fake DXtrade server and the fake TWS
// gateway on loopback, the real journal, and each connection lost under a live session.
#include <sqlite3.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/order_journal.hpp"
#include "app/runtime.hpp"
#include "app/session.hpp"
#include "core/credentials.hpp"
#include "tests/app/session_fixture.hpp"
#include "tests/dxtrade/fast_clocks.hpp"
#include "tests/dxtrade/refused_frames.hpp"
#include "tests/dxtrade/stream_frames.hpp"
#include "tests/fakes/dxtrade_server.hpp"
#include "tests/fakes/tws_gateway.hpp"
#include "tests/ibkr/ibkr_fixture.hpp"
#include "tests/support/scratch_environment.hpp"

namespace orvantix::app::testing {
namespace {

using namespace dxtrade::test_frames;
using dxtrade::testing::fast_clocks;
using fakes::HttpAnswer;
using fakes::StreamStep;

nlohmann::json lost_status() {
  return {{"connected", false}, {"account", nullptr}, {"status", "Connection lost"}};
}

// A command context with the real opens and the real journal under a scratch APPDATA.
class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    environment_.set("APPDATA", scratch_.path().string());
    settings_->pump_receive_timeout = 200ms;
  }
  ~EndToEnd() override {
    call("disconnect");
    // The journal thread finishes its queue before the scratch folder goes.
    EXPECT_TRUE(wait_for_order_loggers(5s));
  }

  void start(core::Config config) {
    context_ = CommandContext{std::make_shared<GuiState>(std::move(config)), shell_, settings_};
  }

  CommandReply call(std::string_view name) {
    if (!context_.gui) return std::string("null");
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    Responder respond = [promise](CommandReply reply) { promise->set_value(std::move(reply)); };
    EXPECT_TRUE(dispatch_command(context_, name, core::JsonValue::object(), respond));
    if (answer.wait_for(20s) != std::future_status::ready)
      return std::unexpected(std::string("no answer"));
    return answer.get();
  }

  // The journal's rows per order id, read back from orders.db once the session's journal has
  // written everything and ended.
  std::map<std::string, int> journal_rows_per_order() {
    EXPECT_EQ(call("disconnect"), CommandReply("null"));
    EXPECT_TRUE(wait_for_order_loggers(5s));
    std::map<std::string, int> rows;
    const auto path = scratch_.path() / "orvantix" / "orders.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT order_id, COUNT(*) FROM orders GROUP BY order_id", -1,
                           &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        rows[id ? id : "(null)"] = sqlite3_column_int(statement, 1);
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }

  nlohmann::json state_update(std::size_t index) {
    return shell_->events("state-update").at(index).json()["state"];
  }

  // Waits for a state-update whose state satisfies `match`.
  bool wait_for_state(const std::function<bool(const nlohmann::json&)>& match) {
    return shell_->wait_for(
        "state-update", [&](const EmittedEvent& e) { return match(e.json()["state"]); }, 10s);
  }

  core::test_config::ScratchFolder scratch_;
  core::test_config::ScopedEnvironment environment_;
  std::shared_ptr<SessionSettings> settings_ = std::make_shared<SessionSettings>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  CommandContext context_;
};

// ---- The journal at connect ------------------------------------------------------------------

// A scripted back end whose open reports two open orders without a version, as Interactive
// Brokers does, with the refresh's order list as each case has it.
struct JournalAtConnectCase {
  std::string name;
  std::function<core::ListSnapshot<core::Order>(const BrokerCall&)> get_orders;

  friend void PrintTo(const JournalAtConnectCase& c, std::ostream* out) { *out << c.name; }
};

class JournalAtConnect : public EndToEnd,
                         public ::testing::WithParamInterface<JournalAtConnectCase> {
 protected:
  JournalAtConnect() {
    state_.orders = {core::Order{.order_id = "7", .status = "WORKING"},
                     core::Order{.order_id = "8", .status = "WORKING"}};
    broker_->script([](ScriptedBroker::Script& s) { s.get_orders = GetParam().get_orders; });
    settings_->open = [this](const core::Config&) -> core::BrokerResult<core::OpenedBroker> {
      return scripted_open(broker_, state_, stream_);
    };
    start(loaded_config());
  }
  ~JournalAtConnect() override { stream_.close(); }

  std::shared_ptr<ScriptedBroker> broker_ = std::make_shared<ScriptedBroker>();
  ScriptedStream stream_;
  core::AppState state_ = first_state();
};

TEST_P(JournalAtConnect, EachOrderTheSessionOpensWithIsOneRow) {
  ASSERT_EQ(call("connect"), CommandReply("null"));
  EXPECT_EQ(journal_rows_per_order(), (std::map<std::string, int>{{"7", 1}, {"8", 1}}));
}

INSTANTIATE_TEST_SUITE_P(
    Refreshes, JournalAtConnect,
    ::testing::Values(
        // Interactive Brokers: the refresh lists the same orders again.
        JournalAtConnectCase{"TheRefreshListsTheOpensOrders",
                             [](const BrokerCall&) -> core::ListSnapshot<core::Order> {
                               return std::optional(
                                   std::vector{core::Order{.order_id = "7", .status = "WORKING"},
                                               core::Order{.order_id = "8", .status = "WORKING"}});
                             }},
        // DXtrade: the lists come on the stream, the open's initial sync holds them.
        JournalAtConnectCase{
            "TheListsComeOnTheStream",
            [](const BrokerCall&) { return core::ListSnapshot<core::Order>(std::nullopt); }},
        JournalAtConnectCase{"TheRefreshsOrderListFailed",
                             [](const BrokerCall&) -> core::ListSnapshot<core::Order> {
                               return std::unexpected(core::BrokerError::config("gateway gone"));
                             }}),
    [](const auto& info) { return info.param.name; });

// ---- DXtrade --------------------------------------------------------------------------------

constexpr const char* kSessionStartPage =
    R"(<html><head><meta name="csrf" content="tok-1"></head></html>)";

class DxTradeEndToEnd : public EndToEnd {
 protected:
  // A deaf stream never answers the client's close frame and keeps its socket open.
  explicit DxTradeEndToEnd(bool deaf_stream = false) {
    store_.write("username", "trader");
    store_.write("password", "secret");
    server_.route("GET", "/",
                  HttpAnswer::text(kSessionStartPage).set_cookie("JSESSIONID=start; Path=/"));
    server_.route("POST", "/api/auth/login",
                  HttpAnswer::json(R"({"loginInfoTO":{"successful":true}})"));
    server_.route("POST", "/api/accounts/switch", HttpAnswer::text(""));
    server_.route("PUT", "/api/userSettings", HttpAnswer::json("{}"));
    server_.route("POST", "/api/orders/historyToOrders", HttpAnswer::json("{}"));
    settings_->dxtrade.clocks = fast_clocks();
    settings_->dxtrade.credentials = &store_;
    // The initial sync brings the account's position and order; only the stream has them.
    fakes::StreamScript sync{
        {StreamStep::text(fakes::handshake_frame(kTrackingA)),
         StreamStep::text(fakes::burst_frame(
             {accounts({"A1"}, {{"A1"}}), routes("A1", "ARCA"),
              user_settings(dxtrade::stock_route_setting("A1"), "ARCA"),
              fakes::envelope(
                  "POSITIONS",
                  R"([{"accountId":"A1","positionKey":{"instrumentId":42,"positionCode":"P1"},"quantity":10,"symbol":"AAPL"}])",
                  "A1"),
              fakes::envelope("ORDERS", R"([{"orderId":"101","orderChainId":"55","quantity":5}])",
                              "A1")}))}};
    sync.deaf = deaf_stream;
    server_.stream().set_default_script(std::move(sync));
    core::Config config;
    config.broker.base_url = server_.base_url() + "/";
    config.account.id = "A1";
    start(std::move(config));
  }

  fakes::DxTradeServer server_;
  core::MemoryCredentialStore store_;
};

TEST_F(DxTradeEndToEnd, ConnectsShowsTheSyncedListsStreamsAndTellsThePageWhenTheServerGoes) {
  ASSERT_EQ(call("connect"), CommandReply("null"));
  ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
  auto status = shell_->events("connection-status").at(0).json();
  EXPECT_EQ(status,
            (nlohmann::json{{"connected", true}, {"account", "A1"}, {"status", "Connected"}}));
  // The refresh keeps what the sync delivered instead of emptying it.
  for (std::size_t i : {0u, 1u}) {
    auto state = state_update(i);
    ASSERT_EQ(state["positions"].size(), 1u) << i;
    EXPECT_EQ(state["positions"][0]["quantity"], 10.0);
    ASSERT_EQ(state["orders"].size(), 1u) << i;
    EXPECT_EQ(state["orders"][0]["orderId"], "101");
  }
  // The journal's own thread opens the file, soon after the connect.
  EXPECT_TRUE(eventually(
      [&] { return std::filesystem::exists(scratch_.path() / "orvantix" / "orders.db"); }));

  // The stream's news reaches the page.
  ASSERT_TRUE(server_.stream().push(frame(quote("AAPL", 189.5))));
  ASSERT_TRUE(wait_for_state([](const nlohmann::json& s) { return s["prices"].contains("AAPL"); }));

  // The server goes away: the page is told, and the session is over.
  server_.stream().drop_all();
  ASSERT_TRUE(shell_->wait_for("connection-status", 2, 10s));
  EXPECT_EQ(shell_->events("connection-status")[1].json(), lost_status());
  EXPECT_TRUE(eventually([&] { return !context_.gui->session.connected(); }));
  EXPECT_EQ(context_.gui->session.broker.get(), nullptr);
  auto updates = shell_->events("state-update").size();
  EXPECT_EQ(call("refresh"), CommandReply("null"));
  EXPECT_EQ(shell_->events("state-update").size(), updates);
}

// The initial sync's order comes only with the open; the refresh lists none.
TEST_F(DxTradeEndToEnd, TheInitialSyncsOrdersAreJournaledOnce) {
  ASSERT_EQ(call("connect"), CommandReply("null"));
  ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
  EXPECT_EQ(journal_rows_per_order(), (std::map<std::string, int>{{"101", 1}}));
}

class DxTradeHangingServerEndToEnd : public DxTradeEndToEnd {
 protected:
  DxTradeHangingServerEndToEnd() : DxTradeEndToEnd(true) {
    settings_->dxtrade.websocket.close_timeout = 200ms;
  }
};

TEST_F(DxTradeHangingServerEndToEnd, AMessageTheClientRefusesTellsThePageTheConnectionIsLost) {
  ASSERT_EQ(call("connect"), CommandReply("null"));
  ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
  // Text that is not UTF-8; the server then answers nothing and keeps the socket open.
  ASSERT_TRUE(server_.stream().push_raw(frame_header(0x81, 2) + "\xc3\x28"));
  ASSERT_TRUE(shell_->wait_for("connection-status", 2, 5s));
  EXPECT_EQ(shell_->events("connection-status")[1].json(), lost_status());
  EXPECT_TRUE(eventually([&] { return !context_.gui->session.connected(); }));
}

// ---- DXtrade: connect and disconnect, again and again ----------------------------------------

// The threads and open descriptors of this process.
std::size_t entries_of(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

struct ProcessFigures {
  std::size_t threads = entries_of("/proc/self/task");
  std::size_t descriptors = entries_of("/proc/self/fd");
};

// The server keeps every stream busy with heartbeat frames, which decode to no message, more
// often than the reader's read time-out: the reader never has a heartbeat or an event to send.
class DxTradeCyclesEndToEnd : public DxTradeEndToEnd {
 protected:
  DxTradeCyclesEndToEnd() {
    fakes::StreamScript busy{{StreamStep::text(fakes::handshake_frame(kTrackingA)),
                              StreamStep::text(fakes::burst_frame(
                                  {accounts({"A1"}, {{"A1"}}), routes("A1", "ARCA"),
                                   user_settings(dxtrade::stock_route_setting("A1"), "ARCA")}))}};
    busy.heartbeat = 250ms;
    server_.stream().set_default_script(std::move(busy));
    settings_->dxtrade.clocks.stream_read_timeout = 5s;
    settings_->dxtrade.clocks.stream_receiver_check = 100ms;
    // Idle pool threads end soon, so the process's threads can be seen to come back.
    set_idle_expiry(50ms);
  }
  ~DxTradeCyclesEndToEnd() override { set_idle_expiry(10s); }

  // Back to `baseline` or below, once what the sessions started has ended.
  static bool settled_to(const ProcessFigures& baseline) {
    return eventually(
        [&] {
          ProcessFigures now;
          return now.threads <= baseline.threads && now.descriptors <= baseline.descriptors;
        },
        10s);
  }
};

TEST_F(DxTradeCyclesEndToEnd, EachDisconnectEndsItsStreamWithACloseFrameAndLeavesNothingBehind) {
  constexpr int kCycles = 12;
  auto cycle = [&](int index) {
    SCOPED_TRACE(index);
    ASSERT_EQ(call("connect"), CommandReply("null"));
    // The stream of the session before has ended: one at the server, this session's.
    EXPECT_TRUE(server_.stream().wait_for_open_connections(1, 10s))
        << server_.stream().open_connections();
    ASSERT_EQ(call("disconnect"), CommandReply("null"));
  };
  // The first session sets up what stays for the process (libcurl, OpenSSL).
  cycle(0);
  ASSERT_TRUE(server_.stream().wait_for_open_connections(0, 10s));
  ASSERT_TRUE(wait_for_order_loggers(5s));
  std::this_thread::sleep_for(200ms);  // the pool's idle threads of that session expire
  const ProcessFigures baseline;

  for (int i = 1; i <= kCycles; ++i) cycle(i);

  EXPECT_TRUE(server_.stream().wait_for_open_connections(0, 10s))
      << server_.stream().open_connections();
  // Every stream was closed by the client, with a close frame without a code.
  const auto frames = server_.stream().client_frames();
  for (std::size_t connection = 0; connection <= kCycles; ++connection) {
    EXPECT_TRUE(std::ranges::any_of(frames,
                                    [&](const fakes::StreamClientFrame& frame) {
                                      return frame.connection == connection &&
                                             frame.kind == fakes::StreamClientFrame::Kind::Close &&
                                             !frame.close_code;
                                    }))
        << "no close frame on stream " << connection;
  }
  ASSERT_TRUE(wait_for_order_loggers(5s));
  const bool settled = settled_to(baseline);
  ProcessFigures after;
  EXPECT_TRUE(settled) << "threads " << baseline.threads << " -> " << after.threads
                       << ", descriptors " << baseline.descriptors << " -> " << after.descriptors;
  // No status but "Disconnected" after each "Connected": a disconnect is no lost connection.
  for (const auto& status : shell_->events("connection-status"))
    EXPECT_NE(status.json()["status"], "Connection lost");
}

// ---- Interactive Brokers --------------------------------------------------------------------

class IbkrEndToEnd : public EndToEnd {
 protected:
  IbkrEndToEnd() {
    fakes::FakeContract aapl{.con_id = 7, .symbol = "AAPL"};
    gateway_.set_positions({{"DU111", aapl, "5", "100"}});
    gateway_.set_orders({{.order_id = 3, .contract = aapl, .account = "DU111"}});
    settings_->ibkr = ibkr::fixture::fast_settings();
    start(ibkr::fixture::config_for(gateway_));
  }

  fakes::TwsGateway gateway_{fakes::TwsGatewayOptions{.accounts = {"DU111"}}};
};

TEST_F(IbkrEndToEnd, ConnectsRefreshesFromTheGatewayAndTellsThePageWhenItGoes) {
  ASSERT_EQ(call("connect"), CommandReply("null"));
  ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
  EXPECT_EQ(shell_->events("connection-status").at(0).json(),
            (nlohmann::json{{"connected", true}, {"account", "DU111"}, {"status", "Connected"}}));
  auto refreshed = state_update(1);
  ASSERT_EQ(refreshed["positions"].size(), 1u);
  EXPECT_EQ(refreshed["positions"][0]["quantity"], 5.0);
  ASSERT_EQ(refreshed["orders"].size(), 1u);

  gateway_.close_sessions();
  ASSERT_TRUE(shell_->wait_for("connection-status", 2, 10s));
  EXPECT_EQ(shell_->events("connection-status")[1].json(), lost_status());
  EXPECT_TRUE(eventually([&] { return !context_.gui->session.connected(); }));
  EXPECT_EQ(context_.gui->session.broker.get(), nullptr);
  EXPECT_FALSE(context_.gui->session.order_log_tx.get().has_value());
}

TEST_F(IbkrEndToEnd, DisconnectEndsTheSessionWithoutALostConnection) {
  ASSERT_EQ(call("connect"), CommandReply("null"));
  ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
  ASSERT_EQ(call("disconnect"), CommandReply("null"));
  // The back end's threads end and close the channel; that is no lost connection.
  std::this_thread::sleep_for(300ms);
  auto statuses = shell_->events("connection-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].json()["status"], "Disconnected");
}

}  // namespace
}  // namespace orvantix::app::testing
