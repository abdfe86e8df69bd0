// Tests of the IBKR open against the fake gateway: client ids, hints, accounts, guard, snapshots.
#include "ibkr/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ibkr/tws/client.hpp"
#include "tests/ibkr/ibkr_fixture.hpp"

namespace orvantix::ibkr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using fixture::config_for;
using fixture::eventually;
using fixture::fast_settings;

// Hint appended when the error text shows that the gateway closed or reset the connection.
constexpr const char* kRejected =
    " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
    "Check that TWS is running and API connections are enabled.";
// Hint appended when the error text shows that nothing accepted the connection.
constexpr const char* kNotRunning = " — is TWS/Gateway running and accepting API connections?";

TEST(IbkrClientId, BasePlusCounterWrapsAtThe32BitRange) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // With no base the id is 2001 plus the counter. A given base is added to the counter with 32-bit
  // wraparound, so kMax + 1 gives kMin and kMin + 0xFFFFFFFF gives kMax.
  struct Case {
    std::optional<std::int32_t> base;
    std::uint32_t counter;
    std::int32_t expected;
  } cases[] = {
      {std::nullopt, 0, 2001},
      {std::nullopt, 1, 2002},
      {7, 0, 7},
      {7, 2, 9},
      {kMax, 1, kMin},
      {-1, 1, 0},
      {kMin, 0xFFFFFFFFu, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.base) + " + " + std::to_string(c.counter));
    EXPECT_EQ(ibkr_client_id(c.base, c.counter), c.expected);
  }
}

TEST(IbkrConnectionFailure, HintIsChosenByTheFirstMatchingText) {
  // Rejected texts win over not-running ones: a message holding both "connection reset" and
  // "Connection refused" gets the rejected hint.
  struct Case {
    const char* error;
    const char* hint;
  } cases[] = {
      {"closed before it was ready (failed to fill whole buffer)", kRejected},
      {"connection reset by TWS/Gateway", kRejected},
      {"Connection refused by 127.0.0.1:4002", kNotRunning},
      {"No connection to TWS/Gateway", kNotRunning},
      {"connection reset, then Connection refused", kRejected},
      {"connection Reset", ""},  // the tests are case-sensitive
      {"no handshake reply within 10 ms", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The message is the address, the client id and the raw error, followed directly by the hint;
    // each hint carries its own leading separator.
    EXPECT_EQ(
        ibkr_connection_failure("h:1", 12, c.error),
        std::string("Failed to connect to TWS/Gateway at h:1 (client_id=12): ") + c.error + c.hint);
  }
}

TEST(IbkrConnect, ConnectFailuresCarryTheAddressTheClientIdAndTheHint) {
  struct Case {
    const char* name;
    std::optional<fakes::TwsStart> start;  // none: nobody listens
    const char* hint;
  } cases[] = {
      {"closed in handshake", fakes::TwsStart::CloseInHandshake, kRejected},
      {"reset in handshake", fakes::TwsStart::ResetInHandshake, kRejected},
      {"closed after startApi", fakes::TwsStart::CloseAfterStartApi, kRejected},
      {"nobody listening", std::nullopt, kNotRunning},
      {"silent", fakes::TwsStart::SilentHandshake, ""},
  };
  IbkrSettings settings = fast_settings();
  // A 200 ms connect timeout ends the silent-handshake case quickly, and that error matches no
  // hint text, so nothing is appended.
  settings.client.connect_timeout = 200ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fakes::TwsGateway> gateway;
    core::Config config;
    if (c.start) {
      gateway.emplace(fakes::TwsGatewayOptions{.start = *c.start});
      config = config_for(*gateway);
    } else {
      // With no start mode nobody listens, so the config points at an address that refuses
      // connections.
      config.broker.gateway_address = fakes::refused_address();
    }
    config.broker.client_id = 40;
    // The counter is read before connecting because the open uses its current value, so this id
    // matches the one printed and reported.
    std::int32_t id = ibkr_client_id(40, client_id_counter.load());
    ::testing::internal::CaptureStderr();
    auto opened = ibkr_connect(config, settings);
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), core::BrokerError::Kind::Config);
    const std::string& text = opened.error().text();
    std::string prefix = "Failed to connect to TWS/Gateway at " + *config.broker.gateway_address +
                         " (client_id=" + std::to_string(id) + "): ";
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(text.ends_with(c.hint)) << text;
    if (std::string(c.hint).empty()) {
      // With no hint the text carries no em dash, the separator each hint begins with.
      EXPECT_THAT(text, ::testing::Not(HasSubstr("—")));
    }
    EXPECT_THAT(printed, HasSubstr("[ibkr] connecting to " + *config.broker.gateway_address +
                                   " with client_id=" + std::to_string(id)));
    // No case gets past the handshake, so the success line must never be printed.
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("connected successfully")));
  }
}

TEST(IbkrConnect, EveryOpenConsumesTheNextClientIdWhetherItSucceedsOrNot) {
  fakes::TwsGateway gateway;
  core::Config config = config_for(gateway);
  core::Config unreachable;
  unreachable.broker.gateway_address = fakes::refused_address();
  for (auto base : {std::optional<std::int32_t>(), std::optional<std::int32_t>(7)}) {
    SCOPED_TRACE(::testing::PrintToString(base));
    config.broker.client_id = unreachable.broker.client_id = base;
    // The expected ids for the two successful opens are before + 1 and before + 2, so the failed
    // open must also have used up a counter value.
    std::uint32_t before = client_id_counter.load();
    ASSERT_FALSE(ibkr_connect(unreachable, fast_settings()).has_value());
    auto first = ibkr_connect(config, fast_settings());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    auto second = ibkr_connect(config, fast_settings());
    ASSERT_TRUE(second.has_value()) << second.error().display();
    std::vector<std::string> ids;
    for (const auto& request : gateway.requests()) {
      // Message 71 carries each session's clientId, and the last two entries belong to the two
      // successful opens.
      if (request.message_id == 71) ids.push_back(request.field("clientId"));
    }
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[ids.size() - 2], std::to_string(ibkr_client_id(base, before + 1)));
    EXPECT_EQ(ids.back(), std::to_string(ibkr_client_id(base, before + 2)));
    first->broker->disconnect();
    second->broker->disconnect();
  }
}

TEST(IbkrConnect, ClientIdInUseIsReportedAsARejectedConnection) {
  fakes::TwsGateway gateway;
  core::Config config = config_for(gateway);
  config.broker.client_id = 300;
  // Another program already holds the id this open will use.
  auto other = tws::Client::connect(
      gateway.address(), ibkr_client_id(300, client_id_counter.load()), fast_settings().client);
  ASSERT_TRUE(other.has_value()) << other.error().text;
  auto opened = ibkr_connect(config, fast_settings());
  ASSERT_FALSE(opened.has_value());
  // The clash shows in the text as "already in use", and it gets the rejected hint.
  EXPECT_THAT(opened.error().text(), HasSubstr("already in use"));
  EXPECT_TRUE(opened.error().text().ends_with(kRejected)) << opened.error().text();
}

TEST(IbkrConnect, CurrentAccountIsTheConfiguredOneOnlyOnAnExactMatch) {
  fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {"DU111", "DU222"}});
  struct Case {
    std::optional<std::string> configured;
    std::string current;
  } cases[] = {
      {"DU222", "DU222"}, {"DU111", "DU111"},      {"DU999", "DU111"},
      {"du222", "DU111"}, {std::nullopt, "DU111"},
  };
  // A connect may be refused once while the gateway still holds the last one's client id, so
  // each case counts the subscriptions made before it rather than the sessions started.
  auto subscriptions_made = [&] {
    auto requests = gateway.requests();
    return static_cast<int>(
        std::count_if(requests.begin(), requests.end(),
                      [](const fakes::TwsRequest& r) { return r.message_id == 92; }));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    const int subscriptions_before = subscriptions_made();
    auto opened = ibkr_connect(config_for(gateway, c.configured), fast_settings());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_TRUE(opened->state.current_account.has_value());
    EXPECT_EQ(opened->state.current_account->id, c.current);
    ASSERT_EQ(opened->state.accounts.size(), 2u);
    // The account list keeps the gateway's order, whichever account is current.
    EXPECT_EQ(opened->state.accounts[0].id, "DU111");
    EXPECT_EQ(opened->state.accounts[1].id, "DU222");
    EXPECT_EQ(opened->broker->name(), "ibkr");
    // The profit-and-loss subscription is for the current account.
    auto subscription = gateway.wait_for(92, 1000ms, subscriptions_before + 1);
    ASSERT_TRUE(subscription.has_value());
    EXPECT_EQ(subscription->field("account"), c.current);
    EXPECT_EQ(subscription->field("modelCode"), "");
    opened->broker->disconnect();
  }
}

TEST(IbkrConnect, LiveAccountsAreRefusedUnlessAllowedAndTheConnectionIsClosed) {
  struct Case {
    const char* account;
    bool allow_live;
    bool opens;
  } cases[] = {
      {"U333", false, false},
      {"du444", false, false},
      {"U333", true, true},
      {"DU555", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + (c.allow_live ? " allowed" : ""));
    fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {c.account}});
    core::Config config = config_for(gateway);
    config.account.allow_live = c.allow_live;
    auto opened = ibkr_connect(config, fast_settings());
    ASSERT_EQ(opened.has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ(opened->state.current_account->id, c.account);
      opened->broker->disconnect();
      continue;
    }
    // The guard error carries the account and a paper flag of false, and its display names both
    // and says how to allow live trading.
    EXPECT_EQ(opened.error(), core::BrokerError::live_account_guard(c.account, false));
    EXPECT_EQ(opened.error().display(), std::string("live account guard: account ") + c.account +
                                            " is not a paper account (paperMoney=Some(false)). Set "
                                            "allow_live = true to trade on live "
                                            "accounts.");
    // A refused open must close its socket, not just return the error.
    EXPECT_TRUE(eventually([&] { return !gateway.with_session(1, [](fakes::TwsSession&) {}); }))
        << "the refused open left its connection open";
    // Nothing was fetched for a refused account.
    EXPECT_FALSE(gateway.wait_for(61, 0ms).has_value());
  }
}

TEST(IbkrConnect, SnapshotsFillTheFirstState) {
  fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {"DU111", "DU222"}});
  fakes::FakeContract aapl{.con_id = 265598, .symbol = "AAPL"};
  // DU222's row of 99 is left out, because only the current account DU111's positions fill the
  // state.
  gateway.set_positions({{"DU111", aapl, "10", "150.5"}, {"DU222", aapl, "99", "1"}});
  gateway.set_orders({{.order_id = 5,
                       .contract = aapl,
                       .action = "SELL",
                       .quantity = "3",
                       .lmt_price = "200",
                       .account = "DU111",
                       .client_id = 7}},
                     {{.order_id = 5, .status = "Submitted", .filled = "1", .remaining = "2"}});
  gateway.set_summary({{"DU111", "NetLiquidation", "100000"}, {"DU111", "AvailableFunds", "5000"}});
  auto opened = ibkr_connect(config_for(gateway), fast_settings());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const core::AppState& state = opened->state;
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].symbol, "AAPL");
  EXPECT_EQ(state.positions[0].quantity, 10);
  ASSERT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.orders[0].order_id, "7:5");  // order ids are counted per client id
  EXPECT_EQ(state.orders[0].side, "SELL");
  // Metrics are filled from the account summary values, parsed as numbers.
  ASSERT_TRUE(state.metrics.has_value());
  EXPECT_EQ(state.metrics->net_liquidation, 100000);
  EXPECT_EQ(state.metrics->available_funds, 5000);
  // The command layer sets these.
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.status, "Disconnected");
  opened->broker->disconnect();
}

// With no positions, orders or summary, the lists stay empty and metrics stays nullopt rather than
// zeros.
TEST(IbkrConnect, AnAccountWithNothingOpensWithEmptyListsAndNoMetrics) {
  fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {"DU111"}});
  auto opened = ibkr_connect(config_for(gateway), fast_settings());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->state.current_account->id, "DU111");
  EXPECT_TRUE(opened->state.positions.empty());
  EXPECT_TRUE(opened->state.orders.empty());
  EXPECT_FALSE(opened->state.metrics.has_value());
  opened->broker->disconnect();
}

TEST(IbkrConnect, FailuresAfterTheConnectCloseTheConnection) {
  using fakes::TwsRequest;
  using fakes::TwsSession;
  struct Case {
    const char* name;
    std::vector<std::string> accounts;
    int message_id;  // the request whose answer is replaced; 0 for none
    fakes::TwsGateway::Handler handler;
    std::string text;  // what the error starts with
  } cases[] = {
      {"no managed account", {}, 0, nullptr, "No managed accounts returned by TWS"},
      {"managed accounts lost",
       {"DU111"},
       17,
       [](TwsSession& s, const TwsRequest&) { s.close(); },
       "Failed to get managed accounts: connection to TWS/Gateway at"},
      {"connection lost during the snapshots",
       {"DU111"},
       62,
       [](TwsSession& s, const TwsRequest&) { s.close(); },
       "Failed to start order update stream: No connection to TWS/Gateway at"},
      {"P&L refused",
       {"DU111"},
       92,
       [](TwsSession& s, const TwsRequest& r) {
         s.send(fakes::tws_messages::error(std::stoi(r.field("reqId")), 321,
                                           "Error validating request", s.server_version()));
       },
       "Failed to start P&L stream: TWS error 321: Error validating request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = c.accounts});
    // Only cases with a handler replace the gateway's answer. The first case fails only because
    // the gateway lists no accounts.
    if (c.handler) gateway.on(c.message_id, c.handler);
    ::testing::internal::CaptureStderr();
    auto opened = ibkr_connect(config_for(gateway), fast_settings());
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), core::BrokerError::Kind::Config);
    // Each error names the step that failed: managed accounts, the order update stream or the P&L
    // stream.
    EXPECT_TRUE(opened.error().text().starts_with(c.text)) << opened.error().text();
    // Every failure comes after a completed handshake, so the success line is printed, and the
    // open must still close the connection.
    EXPECT_THAT(printed, HasSubstr("[ibkr] connected successfully (server_version=178)"));
    EXPECT_TRUE(eventually([&] { return !gateway.with_session(1, [](fakes::TwsSession&) {}); }))
        << "the failed open left its connection open";
  }
}

}  // namespace
}  // namespace orvantix::ibkr
