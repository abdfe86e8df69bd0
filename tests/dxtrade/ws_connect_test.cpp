// ws_connect against the scripted stream: the upgrade, the initial sync and its clocks.
#include "dxtrade/ws_connect.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dxtrade/socket_options.hpp"
#include "tests/dxtrade/stream_frames.hpp"
#include "tests/fakes/dxtrade_stream.hpp"

namespace orvantix::dxtrade {
namespace {

using namespace std::chrono_literals;
using namespace test_frames;
using fakes::StreamStep;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Shrunk clocks: the sync's shape stays, its seconds become tenths.
DxTradeClocks fast_clocks() {
  // Starts from a default DxTradeClocks, so every field not set here, keepalive included, keeps
  // its default; only the three sync clocks are shortened.
  DxTradeClocks clocks;
  clocks.sync_read_timeout = 100ms;
  clocks.sync_deadline = 500ms;
  clocks.sync_settle = 250ms;
  return clocks;
}

// Each test gets its own scripted stream and a listener serving it. sync() queues one script for
// the next upgrade and connects with a fixed cookie pair, which is why the upgrade test expects
// exactly that cookie.
class WsConnectTest : public ::testing::Test {
 protected:
  core::BrokerResult<WsSession> sync(std::vector<StreamStep> steps,
                                     DxTradeClocks clocks = fast_clocks()) {
    // The script must be queued before ws_connect runs, since the listener plays it to the upgrade
    // that follows.
    stream_.add_script({std::move(steps)});
    return ws_connect(listener_.base_url(), "sid=abc; csrf=1", clocks);
  }

  // Declared before listener_ so it is built first: members are constructed in declaration order,
  // and listener_ is constructed with a reference to it.
  fakes::DxtradeStream stream_;
  fakes::StreamListener listener_{stream_};
};

TEST(ConnectorUrlTest, RewritesTheSchemeAndKeepsPortAndPath) {
  struct Case {
    std::string base;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"https://trade.example:8443", "wss://trade.example:8443/client/connector?"},
      {"http://trade.example/dx", "ws://trade.example/dx/client/connector?"},
      {"http://h/x?back=http://y", "ws://h/x?back=ws://y/client/connector?"},
      {"https://h/x?back=https://y", "wss://h/x?back=wss://y/client/connector?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // Each case's prefix is followed by the same query, so this checks the scheme, host, port and
    // path, with the query compared as a whole.
    EXPECT_EQ(connector_url(c.base), c.prefix + fakes::connector_query());
  }
}

TEST_F(WsConnectTest, UpgradesWithTheSessionCookiesAndThePageOrigin) {
  fakes::StreamExpectations expected;
  // The listener's port is not a scheme default, so the Host header has to carry it.
  expected.host = "127.0.0.1:" + std::to_string(listener_.port());
  expected.origin = listener_.base_url();
  expected.cookie = "sid=abc; csrf=1";
  stream_.set_expectations(expected);
  auto session = sync({StreamStep::text(frame(accounts({"A1"}, {{"A1"}})))});
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // Exactly one upgrade: a successful sync opens the stream once.
  ASSERT_EQ(stream_.upgrades().size(), 1u);
  // problems holds whatever the fake found that differed from the expectations set above; empty
  // means the headers matched.
  EXPECT_THAT(stream_.upgrades()[0].problems, IsEmpty());
}

TEST_F(WsConnectTest, ABaseUrlWithAPathKeepsItInFrontOfTheConnector) {
  fakes::StreamExpectations expected;
  expected.path = "/dx/client/connector";
  expected.host = "127.0.0.1:" + std::to_string(listener_.port());
  // The Origin is the base URL as given, including its /dx path.
  expected.origin = listener_.base_url() + "/dx";
  stream_.set_expectations(expected);
  // Called directly with an empty cookie, so no script is queued and the cookie is left out of the
  // expectations.
  auto session = ws_connect(listener_.base_url() + "/dx", "", fast_clocks());
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_THAT(stream_.upgrades().at(0).problems, IsEmpty());
}

TEST_F(WsConnectTest, ASilentServerGivesAnEmptyConnectedStateAfterTheDeadline) {
  // A read time-out far beyond the deadline, so a sync that waited one out after the deadline
  // shows however busy the machine is.
  DxTradeClocks clocks = fast_clocks();
  // With the read time-out at 60 s, the only way to end within the bound on the last check is by
  // the 500 ms deadline.
  clocks.sync_read_timeout = 60s;
  auto started = Clock::now();
  auto session = sync({}, clocks);
  auto took = Clock::now() - started;
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(session->state.current_account.has_value());
  EXPECT_THAT(session->state.accounts, IsEmpty());
  EXPECT_TRUE(session->state.connected);
  EXPECT_EQ(session->state.status, "Connected");
  // No handshake frame ever arrived, so no tracking id was taken.
  EXPECT_EQ(session->tracking_id, "");
  EXPECT_GE(took, clocks.sync_deadline);
  EXPECT_LT(took, clocks.sync_read_timeout);  // not a read's worth of waiting more
  // Nothing but the handshake was sent.
  EXPECT_THAT(stream_.client_frames(), IsEmpty());
}

// The server may be silent from the last message of its burst until its heartbeat, far longer
// than the sync lasts: the sync still ends on its own clocks, not a read time-out later.
TEST_F(WsConnectTest, TheSyncEndsOnItsClocksWhateverTheReadTimeOut) {
  DxTradeClocks clocks = fast_clocks();
  clocks.sync_read_timeout = 60s;  // far beyond the sync's clocks, however busy the machine
  // The deadline and settle window are set apart, so each case's lower bound shows which of the
  // two ended it.
  clocks.sync_deadline = 400ms;
  clocks.sync_settle = 150ms;
  struct Case {
    std::string name;
    std::vector<StreamStep> steps;
    std::chrono::milliseconds end;
  };
  const std::vector<Case> cases = {
      {"silent from the start: the first deadline", {}, clocks.sync_deadline},
      {"accounts at once, then silent: the settling window",
       {StreamStep::text(frame(accounts({"A1"}, {{"A1"}})))},
       clocks.sync_settle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    auto session = sync(c.steps, clocks);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(session->state.connected);
    EXPECT_GE(took, c.end);
    EXPECT_LT(took, clocks.sync_read_timeout);
  }
}

TEST_F(WsConnectTest, TheTrackingIdFollowsThePhaseOfTheSync) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::string tracking_id;
  };
  const std::string accounts_frame = frame(accounts({"A1"}, {{"A1"}}));
  // Before the accounts arrive, each id replaces the one before. After the accounts, an id is
  // taken only if none is held. This gives B in the first case and A in the second and third.
  const std::vector<Case> cases = {
      {"the later of two ids before the accounts wins",
       {fakes::handshake_frame(kTrackingA), fakes::handshake_frame(kTrackingB), accounts_frame},
       kTrackingB},
      {"a first id after the accounts is still taken",
       {accounts_frame, fakes::handshake_frame(kTrackingA), fakes::handshake_frame(kTrackingB)},
       kTrackingA},
      {"an id after the accounts does not replace one from before",
       {fakes::handshake_frame(kTrackingA), accounts_frame, fakes::handshake_frame(kTrackingB)},
       kTrackingA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StreamStep> steps;
    for (const auto& text : c.frames) steps.push_back(StreamStep::text(text));
    auto session = sync(steps);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->tracking_id, c.tracking_id);
    // The accounts frame is present in every case, so the current account is A1 whatever the
    // order.
    EXPECT_EQ(core::current_account_id(session->state), "A1");
  }
}

TEST_F(WsConnectTest, TheSyncSettlesShortlyAfterTheFirstAccountsFrame) {
  // Before the settling window ends a frame is applied, after it not; the window may reach
  // past the first deadline.
  DxTradeClocks clocks = fast_clocks();
  // Timing trace: accounts arrive at 350 ms (500 − 150), so the window runs to 750 ms, past the
  // 500 ms deadline. INSIDE lands at 550 ms and is applied. AFTER lands at 1150 ms (550 + 600) and
  // is not.
  clocks.sync_settle = 400ms;
  auto session = sync(
      {StreamStep::wait(clocks.sync_deadline - 150ms),
       StreamStep::text(frame(accounts({"A1"}, {{"A1"}}))), StreamStep::wait(200ms),
       StreamStep::text(frame(quote("INSIDE", 1))), StreamStep::wait(clocks.sync_settle + 200ms),
       StreamStep::text(frame(quote("AFTER", 2)))},
      clocks);
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->state.prices.contains("INSIDE"));
  EXPECT_FALSE(session->state.prices.contains("AFTER"));
}

TEST_F(WsConnectTest, AnAccountsBodyThatDoesNotReadDoesNotStartSettling) {
  DxTradeClocks clocks = fast_clocks();
  clocks.sync_deadline = 800ms;
  clocks.sync_settle = 150ms;
  // A null availableAccounts leaves the body unreadable, so settling never starts. LATE at 400 ms
  // still falls inside the 800 ms deadline; had settling started at 0 ms, the 150 ms window would
  // have shut it out.
  auto session =
      sync({StreamStep::text(frame(fakes::envelope("ACCOUNTS", R"({"availableAccounts":null})"))),
            StreamStep::wait(400ms), StreamStep::text(frame(quote("LATE", 1)))},
           clocks);
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->state.prices.contains("LATE"));
}

TEST_F(WsConnectTest, AFrameWithSeveralMessagesIsAppliedWhole) {
  // A handshake frame, then one frame holding four messages; every message in it must reach the
  // state.
  auto session = sync({StreamStep::text(fakes::handshake_frame(kTrackingA)),
                       StreamStep::text(fakes::burst_frame(
                           {accounts({"A1"}, {{"A1"}, {"L1", false}}), quote("AAPL", 10),
                            routes("A1", "ARCA"), user_settings("X", "Y")}))});
  ASSERT_TRUE(session.has_value());
  const auto& state = session->state;
  EXPECT_EQ(core::current_account_id(state), "A1");
  EXPECT_EQ(state.accounts.size(), 2u);
  ASSERT_TRUE(state.prices.contains("AAPL"));
  EXPECT_EQ(state.prices.at("AAPL").bid, 10);
  // The route given for A1 is filed under the STOCK asset type.
  EXPECT_EQ(state.default_routes.at("A1").at("STOCK"), "ARCA");
  EXPECT_EQ(state.user_settings.at("X"), "Y");
}

TEST_F(WsConnectTest, ACloseInTheMiddleEndsTheSyncWithSuccess) {
  DxTradeClocks clocks = fast_clocks();
  // The deadline is pushed to 10 s, so ending in under 2 s can only come from the close step.
  clocks.sync_deadline = 10s;
  auto started = Clock::now();
  auto session = sync({StreamStep::text(fakes::handshake_frame(kTrackingA)), StreamStep::close(),
                       StreamStep::text(frame(quote("NEVER", 1)))},
                      clocks);
  ASSERT_TRUE(session.has_value());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(session->tracking_id, kTrackingA);
  EXPECT_TRUE(session->state.connected);
  // The connection comes back as it is; its next read says it is over.
  EXPECT_EQ(session->connection.read().kind, WsReadKind::Error);
}

TEST_F(WsConnectTest, ConnectFailuresAreWebSocketErrors) {
  struct Case {
    std::string base_url;
    std::string cookie;
    std::string text;  // the start of the display text
  };
  const std::vector<Case> cases = {
      {listener_.base_url(), "sid=a\r\nX-Injected: 1",
       "WebSocket error: Failed to build WS request: "},
      {"ftp://127.0.0.1:1", "", "WebSocket error: URL error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto session = ws_connect(c.base_url, c.cookie, fast_clocks());
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind(), core::BrokerError::Kind::WebSocket);
    EXPECT_THAT(session.error().display(), StartsWith(c.text));
    EXPECT_THAT(session.error().display(), ::testing::Not(HasSubstr("sid=a")));
  }
  // Neither failure reached the stream.
  EXPECT_THAT(stream_.upgrades(), IsEmpty());

  // An empty script with status 503: the listener refuses the upgrade, and the error must carry
  // that status.
  stream_.add_script({{}, 503});
  auto refused = ws_connect(listener_.base_url(), "", fast_clocks());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::BrokerError::Kind::WebSocket);
  EXPECT_THAT(refused.error().display(), HasSubstr("503"));
}

// Only keepalive tells a dead link from a quiet server, so the stream's own socket carries the
// clocks' values; a socket that refuses them fails the connect rather than opening a stream
// that could hang for ever.
TEST_F(WsConnectTest, TheStreamsSocketCarriesTheKeepaliveOfTheClocks) {
  DxTradeClocks clocks = fast_clocks();
  // Distinct values for each field, so a swapped or dropped option shows in the read-back.
  clocks.keepalive = {.idle = 7s, .interval = 3s, .probes = 4, .user_timeout = 11'000ms};
  auto session = sync({StreamStep::text(frame(accounts({"A1"}, {{"A1"}})))}, clocks);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  auto sockets = testing::sockets_connected_to(listener_.port());
  ASSERT_EQ(sockets.size(), 1u);
  // The read-back mirrors the clocks: 7 s idle, 3 s interval, 4 probes, 11000 ms user time-out.
  EXPECT_EQ(testing::read_keepalive(sockets[0]), (testing::KeepaliveReadBack{1, 7, 3, 4, 11'000}));

  // Zero probes is refused while the socket is set up, so the connect fails and the error names
  // TCP_KEEPCNT.
  clocks.keepalive.probes = 0;
  auto refused = sync({}, clocks);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::BrokerError::Kind::WebSocket);
  EXPECT_THAT(refused.error().display(), HasSubstr("TCP_KEEPCNT"));
}

TEST(UserSettingsMessageTest, IsCompactWithSortedKeysAndNoLengthPrefix) {
  // Keys come out sorted, so "body" precedes "type", and with no whitespace between tokens.
  EXPECT_EQ(
      user_settings_message({{"DEFAULT_ORDER_ROUTE_A1 STOCK", "SMART"}}),
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
}

}  // namespace
}  // namespace orvantix::dxtrade
