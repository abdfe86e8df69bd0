// Tests of the account-summary, position and open-order snapshots against the fake gateway.
#include "ibkr/snapshots.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/fakes/tws_gateway.hpp"

namespace orvantix::ibkr {
namespace {

using namespace std::chrono_literals;
using fakes::TwsGateway;
using fakes::TwsRequest;
using fakes::TwsSession;
namespace msg = fakes::tws_messages;

fakes::FakeContract contract(int con_id, std::string symbol) {
  return {.con_id = con_id, .symbol = std::move(symbol)};
}

class IbkrSnapshots : public ::testing::Test {
 protected:
  // Every connection uses client id 1. subscribe_check is kept short so the snapshots do not wait
  // long on their subscriptions.
  std::shared_ptr<tws::Client> connect() {
    auto client = tws::Client::connect(
        gateway.address(), 1,
        tws::ClientSettings{.connect_timeout = 5s, .request_timeout = 5s, .subscribe_check = 50ms});
    // The ternary reads error() only when connecting failed, since it exists only then.
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
    // A failed connect returns nullptr, so each caller's ASSERT_TRUE(client) stops the test.
    return client ? *client : nullptr;
  }

  // gtest builds a new fixture for each test, so every test starts with its own gateway and its
  // own OrderKeys.
  TwsGateway gateway;
  OrderKeys keys;
};

TEST_F(IbkrSnapshots, AccountSummaryMapsTheAccountsRows) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeSummaryRow> rows;
    std::optional<core::AccountMetrics> expected;
  };
  // Metrics exist once any row of the account reads as a number, even under a tag with no field.
  // Rows that are text or empty count for nothing, so an account with only those rows gives
  // nullopt. No field of the expected metrics corresponds to the SettledCash row.
  const Case cases[] = {
      {"every mapped tag",
       {{"DU1", "AvailableFunds", "1"},
        {"DU1", "UnrealizedPnL", "2"},
        {"DU1", "EquityWithLoanValue", "3"},
        {"DU1", "InitMarginReq", "4"},
        {"DU1", "MaintMarginReq", "5"},
        {"DU1", "NetLiquidation", "6"},
        {"DU1", "TotalCashValue", "7"},
        {"DU1", "BuyingPower", "8"},
        {"DU1", "RealizedPnL", "9"},
        {"DU1", "SettledCash", "10"}},
       core::AccountMetrics{.available_funds = 1,
                            .open_pl = 2,
                            .equity = 3,
                            .initial_margin = 4,
                            .maintenance_margin = 5,
                            .net_liquidation = 6,
                            .cash_without_loan = 7,
                            .stock_buying_power = 8,
                            .day_closed_pl = 9}},
      {"only the requested account counts, whatever the currency",
       {{"DU2", "NetLiquidation", "99"}, {"DU1", "NetLiquidation", "1234.5", "EUR"}},
       core::AccountMetrics{.net_liquidation = 1234.5}},
      {"the last row of a tag wins",
       {{"DU1", "UnrealizedPnL", "1", "USD"}, {"DU1", "UnrealizedPnL", "-2.5", "EUR"}},
       core::AccountMetrics{.open_pl = -2.5}},
      {"unreadable values are skipped",
       {{"DU1", "AccountType", "INDIVIDUAL"}, {"DU1", "NetLiquidation", ""}},
       std::nullopt},
      {"a number under an unmapped tag still makes metrics",
       {{"DU1", "Cushion", "0.5"}},
       core::AccountMetrics{}},
      {"no rows for the account", {{"DU2", "NetLiquidation", "1"}}, std::nullopt},
  };
  // One connection serves every case, and set_summary replaces the rows answered to the next
  // request.
  auto client = connect();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.set_summary(c.rows);
    auto metrics = ibkr_account_summary(*client, "DU1");
    // A missing metrics value is still a success, so the check applies to nullopt cases too.
    ASSERT_TRUE(metrics) << metrics.error().display();
    EXPECT_EQ(*metrics, c.expected);
  }
  // Request code 62 is the one answered with summary rows in FailedSnapshotsAreErrors. This checks
  // the group and tag list that such a request carried.
  auto request = gateway.wait_for(62, 1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->field("group"), "All");
  EXPECT_EQ(request->field("tags"), kAccountSummaryTags);
  // The tag list is pinned at both ends, so a reordered or truncated list fails here.
  EXPECT_TRUE(
      std::string(kAccountSummaryTags).starts_with("AccountType,NetLiquidation,TotalCashValue,"));
  EXPECT_TRUE(
      std::string(kAccountSummaryTags).ends_with(",DayTradesRemaining,Leverage,$LEDGER:ALL"));
}

TEST_F(IbkrSnapshots, PositionsOfTheAccount) {
  gateway.set_positions({
      {"DU1", contract(76, "ABC"), "100", "50.25"},
      {"DU1", contract(77, "SHRT"), "-100", "50.25"},
      {"DU1", contract(78, "GONE"), "0", "10"},
      {"DU1", contract(79, "GONE2"), "-0.0", "10"},
      {"DU2", contract(80, "OTHER"), "5", "1"},
  });
  auto client = connect();
  ASSERT_TRUE(client);
  auto positions = ibkr_fetch_positions(*client, "DU1");
  ASSERT_TRUE(positions) << positions.error().display();
  // cost is the quantity's size times the average cost: 100 × 50.25 = 5025 for both the long and
  // the short row. The 0 and -0.0 rows are dropped, and the DU2 row belongs to another account.
  std::vector<core::Position> expected{
      {.uid = "DU1-76",
       .account_id = "DU1",
       .position_key = core::PositionKey{.instrument_id = "76", .position_code = "ABC"},
       .quantity = 100.0,
       .cost = 5025.0,
       .cost_basis = 50.25,
       .symbol = "ABC"},
      {.uid = "DU1-77",
       .account_id = "DU1",
       .position_key = core::PositionKey{.instrument_id = "77", .position_code = "SHRT"},
       .quantity = -100.0,
       .cost = 5025.0,
       .cost_basis = 50.25,
       .symbol = "SHRT"},
  };
  EXPECT_EQ(*positions, expected);

  // An account with no rows yields an empty list, not an error. FailedSnapshotsAreErrors shows
  // that only a snapshot cut short is an error.
  auto none = ibkr_fetch_positions(*client, "DU9");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(IbkrSnapshots, OpenOrdersOfEveryAccountWithTheStatusThatCameFirst) {
  // Request code 16 is answered here with open orders. The open-order records are encoded for the
  // session's server version.
  gateway.on(16, [](TwsSession& session, const TwsRequest&) {
    int v = session.server_version();
    fakes::FakeOrder a{.order_id = 1,
                       .contract = contract(76, "ABC"),
                       .action = "BUY",
                       .quantity = "100",
                       .order_type = "MKT",
                       .lmt_price = "",
                       .tif = "DAY",
                       .account = "DU1",
                       .status = "PreSubmitted"};
    fakes::FakeOrder b{.order_id = 2,
                       .contract = contract(77, "XYZ"),
                       .action = "SELL",
                       .quantity = "5",
                       .order_type = "LMT",
                       .lmt_price = "10.5",
                       .tif = "GTC",
                       .account = "DU2",
                       .status = "Submitted"};
    session.send(msg::order_status({2, "Filled", "5", "0", "10.75"}));  // before its order
    session.send(msg::open_order(a, v));
    session.send(msg::order_status({1, "Submitted", "0", "100", "0"}));  // after its order
    session.send(msg::open_order(b, v));
    session.send({"11", "-1"});           // an unreadable message in between is skipped
    session.send(msg::open_order(a, v));  // a repeat: a second record
    session.send(msg::open_order_end());
  });
  auto client = connect();
  ASSERT_TRUE(client);
  auto orders = ibkr_fetch_open_orders(*client, keys);
  ASSERT_TRUE(orders) << orders.error().display();
  // The repeated record of order 1 is a row of its own, not merged into the first.
  ASSERT_EQ(orders->size(), 3u);
  const core::Order& a = (*orders)[0];
  EXPECT_EQ(a.account, "DU1");
  EXPECT_EQ(a.status, "PENDING");  // its status came after it
  // A market order with an empty limit price keeps no limit, as the next test spells out.
  EXPECT_EQ(a.filled_quantity, std::nullopt);
  EXPECT_EQ(a.limit_price, std::nullopt);
  const core::Order& b = (*orders)[1];
  EXPECT_EQ(b.account, "DU2");
  EXPECT_EQ(b.status, "FILLED");
  EXPECT_EQ(b.filled_quantity, 5.0);
  EXPECT_EQ(b.average_price, 10.75);
  EXPECT_EQ(b.limit_price, 10.5);
  const core::Order& again = (*orders)[2];
  EXPECT_EQ(again.status, "WORKING");  // now its status is known
  // The remaining 100 comes from the status sent after order 1's first record.
  EXPECT_EQ(again.remaining_quantity, 100.0);
}

// TWS sends 0.0 as the limit price of orders without one; only the order types that carry a
// limit keep the field, and they keep it even at 0.
TEST_F(IbkrSnapshots, LimitPriceOnlyForOrderTypesThatCarryOne) {
  struct Case {
    const char* type;
    const char* wire_price;
    std::optional<double> limit;
  };
  // All orders carry aux price 95.0, so the stop types show that the limit is never taken from it.
  const Case cases[] = {
      {"MKT", "0.0", std::nullopt}, {"STP", "0.0", std::nullopt}, {"TRAIL", "0.0", std::nullopt},
      {"MOC", "0", std::nullopt},   {"MKT", "", std::nullopt},    {"LMT", "0.0", 0.0},
      {"LMT", "10.5", 10.5},        {"STP LMT", "0", 0.0},        {"STP LMT", "99.25", 99.25},
      {"LIT", "12.0", 12.0},
  };
  std::vector<fakes::FakeOrder> orders;
  for (const auto& c : cases) {
    orders.push_back({.order_id = static_cast<int>(orders.size()) + 1,
                      .contract = contract(76, "ABC"),
                      .order_type = c.type,
                      .lmt_price = c.wire_price,
                      .aux_price = "95.0",
                      .account = "DU1"});
  }
  gateway.set_orders(orders);
  auto client = connect();
  ASSERT_TRUE(client);
  auto mapped = ibkr_fetch_open_orders(*client, keys);
  ASSERT_TRUE(mapped) << mapped.error().display();
  // Rows are compared by position, so the mapping keeps the order in which the gateway listed
  // them.
  ASSERT_EQ(mapped->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].type) + " @ \"" + cases[i].wire_price + "\"");
    EXPECT_EQ((*mapped)[i].limit_price, cases[i].limit);
  }
}

// A snapshot that could not be had whole is an error, never an empty or short list that
// would look like "no positions" and wipe the state.
TEST_F(IbkrSnapshots, FailedSnapshotsAreErrors) {
  struct Case {
    const char* name;
    std::function<void(TwsSession&)> answer;  // to positions, open orders and summaries
    const char* contains;
    std::chrono::milliseconds limit;
  };
  // Each case gets its own gateway, answering positions, open orders and summaries with one row
  // each and then the case's ending.
  const Case cases[] = {
      {"connection lost part-way", [](TwsSession& s) { s.close(); }, "lost", 5s},
      {"no end marker", [](TwsSession&) {}, "within 300 ms", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwsGateway gateway;
    gateway.set_accounts({"DU1"});
    auto rows_then = [&](fakes::TwsFields row) {
      // The handler sends a single row and then closes the session or says nothing. The list never
      // gets its end, so it cannot be read as complete.
      return [row, answer = c.answer](TwsSession& s, const TwsRequest& request) {
        fakes::TwsFields first = row;
        // Rows whose first field is "63" have field 2 replaced with the reqId the client sent, so
        // the client takes the row as part of its request.
        if (first[0] == "63") first[2] = request.field("reqId");
        s.send(first);
        answer(s);
      };
    };
    gateway.on(61, rows_then(msg::position({"DU1", contract(76, "ABC"), "1", "1"})));
    gateway.on(16, rows_then(msg::open_order({.order_id = 1, .account = "DU1"}, 178)));
    gateway.on(62, rows_then(msg::account_summary(0, {"DU1", "NetLiquidation", "1"})));
    for (int which = 0; which < 3; ++which) {
      // Each snapshot connects under its own client id (10, 11, 12). request_timeout is the case's
      // limit, which the "no end marker" error text names.
      auto client = tws::Client::connect(
          gateway.address(), 10 + which,
          tws::ClientSettings{.connect_timeout = 5s, .request_timeout = c.limit});
      ASSERT_TRUE(client) << client.error().text;
      std::optional<core::BrokerError> error;
      if (which == 0) {
        auto r = ibkr_fetch_positions(**client, "DU1");
        if (!r) error = r.error();
      } else if (which == 1) {
        auto r = ibkr_fetch_open_orders(**client, keys);
        if (!r) error = r.error();
      } else {
        auto r = ibkr_account_summary(**client, "DU1");
        if (!r) error = r.error();
      }
      ASSERT_TRUE(error) << "snapshot " << which << " reported success";
      // Both a lost connection and a missing end marker come back as errors of kind Config.
      EXPECT_EQ(error->kind(), core::BrokerError::Kind::Config);
      EXPECT_NE(error->text().find(c.contains), std::string::npos) << error->text();
    }
  }
}

TEST_F(IbkrSnapshots, RefusedRequestIsAnError) {
  auto client = connect();
  ASSERT_TRUE(client);
  // The client disconnects first, so all three fetches fail before any request is answered.
  client->disconnect();
  ::testing::internal::CaptureStderr();
  auto positions = ibkr_fetch_positions(*client, "DU1");
  auto orders = ibkr_fetch_open_orders(*client, keys);
  auto metrics = ibkr_account_summary(*client, "DU1");
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(positions);
  ASSERT_FALSE(orders);
  ASSERT_FALSE(metrics);
  // Each error names the missing connection, whichever fetch produced it.
  for (const auto& error : {positions.error(), orders.error(), metrics.error()}) {
    EXPECT_NE(error.text().find("No connection"), std::string::npos) << error.text();
  }
  // The position and order fetches say so on standard error; the summary stays silent.
  EXPECT_EQ(printed, "[ibkr] failed to fetch positions: " + positions.error().text() + "\n" +
                         "[ibkr] failed to fetch open orders: " + orders.error().text() + "\n");
}

}  // namespace
}  // namespace orvantix::ibkr
