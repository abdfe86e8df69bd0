// Order operations: body rules, request ids, the refusals, and the calls against the fake server.
#include "dxtrade/orders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "dxtrade/json_value_text.hpp"
#include "tests/dxtrade/debug_lines.hpp"
#include "tests/dxtrade/fake_session.hpp"

namespace orvantix::dxtrade {
namespace {

using fakes::DxTradeServer;
using fakes::HttpAnswer;
using testing_support::broker_on;
using testing_support::debug_lines_of;
using testing_support::Transport;

// Shared by the body-rule and refusal cases below, where NaN and infinity must come out as JSON
// null or be refused before any request.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---- Body rules ---------------------------------------------------------------------------------

TEST(SignedQuantity, FollowsTheSideAndKeepsWholeNumbersWhole) {
  // One row per case: the quantity and side given, and the exact compact JSON that signed_quantity
  // must produce for them.
  struct Case {
    double quantity;
    const char* side;
    const char* written;
  };
  // The rows pin the edges: a SELL side negates the quantity, and a BUY side with a negative
  // quantity comes out positive. Zero keeps a ".0" and takes a minus sign when selling. 1e19
  // clamps to the 64-bit limits. The literal 9007199254740993.0 already rounds to 9007199254740992
  // as a double, so that value is written. NaN and infinity become null.
  const Case cases[] = {
      {100, "SELL", "-100"},
      {-100, "BUY", "100"},
      {100, "BUY", "100"},
      {100, "sell", "100"},  // only the exact text "SELL" sells
      {2.5, "SELL", "-2.5"},
      {0.25, "BUY", "0.25"},
      {0, "BUY", "0.0"},
      {0, "SELL", "-0.0"},
      {1e19, "BUY", "9223372036854775807"},
      {1e19, "SELL", "-9223372036854775808"},
      {9007199254740993.0, "BUY", "9007199254740992"},
      {kNaN, "BUY", "null"},
      {kInfinity, "SELL", "null"},
  };
  for (const auto& c : cases) {
    // The trace names the failing row, since the loop would otherwise report every failure at the
    // same line.
    SCOPED_TRACE(std::to_string(c.quantity) + " " + c.side);
    EXPECT_EQ(compact_json_text(signed_quantity(c.quantity, c.side)), c.written);
  }
}

// Only an optional single sign followed by digits parses, and only while the value fits in
// std::int64_t. Spaces, a second sign, a decimal point, a bare sign and 20-digit overflow all give
// nullopt.
TEST(InstrumentIdNumber, OnlyASignAndDigitsWithinSixtyFourBits) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> number;
  };
  // Both 64-bit limits parse exactly, so the range check is inclusive at each end.
  const Case cases[] = {
      {"12345", 12345},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-7", std::nullopt},
      {"--7", std::nullopt},
      {"1.5", std::nullopt},
      {"12345678901234567890", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(instrument_id_number(c.id), c.number);
  }
}

// order_body writes its keys sorted by bytes, so the nested legs object and the top-level keys
// both appear alphabetically in the expected strings.
TEST(OrderBody, KeysInByteOrderWithTheOptionalOnesOnlyWhenTheyApply) {
  struct Case {
    const char* name;
    core::OrderRequest ticket;
    std::optional<std::string> route;
    const char* body;
  };
  // The rows show which keys are optional. instrumentId appears only when instrument_id parses
  // ("7a" drops it, "+7" gives 7). limitPrice appears only for the exact types LIMIT and
  // STOP_LIMIT; MARKET and lower-case "limit" drop it. route appears only when given. An unset
  // position effect becomes OPENING, while an empty one stays empty. Quotes inside the symbol are
  // escaped.
  const Case cases[] = {
      {"limit order with everything",
       {.symbol = "AAPL",
        .side = "BUY",
        .order_type = "LIMIT",
        .quantity = 100,
        .price = 12,
        .time_in_force = "DAY",
        .instrument_id = "12345"},
       "SMART",
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"instrumentId":12345,"positionEffect":"OPENING",)"
       R"("ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":12.0,"orderSide":"BUY","orderType":"LIMIT",)"
       R"("quantity":100,"requestId":"gwt-uid-1234-trk-42","route":"SMART","timeInForce":"DAY"})"},
      {"market order ignores its price",
       {.symbol = "TSLA",
        .side = "SELL",
        .order_type = "MARKET",
        .quantity = 2.5,
        .price = 5,
        .time_in_force = "GTC",
        .position_effect = "CLOSING",
        .instrument_id = "7a"},
       std::nullopt,
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"positionEffect":"CLOSING","ratioQuantity":1,)"
       R"("symbol":"TSLA"}],"orderSide":"SELL","orderType":"MARKET","quantity":-2.5,)"
       R"("requestId":"gwt-uid-1234-trk-42","timeInForce":"GTC"})"},
      {"stop limit with a fractional price and an empty effect",
       {.symbol = "BRK \"B\"",
        .side = "SELL",
        .order_type = "STOP_LIMIT",
        .quantity = 10,
        .price = 10.25,
        .time_in_force = "DAY",
        .position_effect = "",
        .instrument_id = "+7"},
       "ARCA",
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"instrumentId":7,"positionEffect":"",)"
       R"("ratioQuantity":1,"symbol":"BRK \"B\""}],"limitPrice":10.25,"orderSide":"SELL",)"
       R"("orderType":"STOP_LIMIT","quantity":-10,"requestId":"gwt-uid-1234-trk-42","route":"ARCA",)"
       R"("timeInForce":"DAY"})"},
      {"a lower-case limit type takes no price",
       {.symbol = "AAPL",
        .side = "BUY",
        .order_type = "limit",
        .quantity = 1,
        .price = 12,
        .time_in_force = "DAY"},
       std::nullopt,
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,)"
       R"("symbol":"AAPL"}],"orderSide":"BUY","orderType":"limit","quantity":1,)"
       R"("requestId":"gwt-uid-1234-trk-42","timeInForce":"DAY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The account and request id are fixed here so each whole body can be compared byte for byte.
    EXPECT_EQ(order_body(c.ticket, "ACC-1", "gwt-uid-1234-trk-42", c.route), c.body);
  }
}

// answered_order_id accepts an orderId given as a string or as a whole number, both returned as
// text. A fractional id, a missing key, an array, an empty object or non-JSON text all give
// nullopt.
TEST(AnsweredOrderId, TheOrderIdOfAnAnswerThatIsAnObject) {
  struct Case {
    std::string answer;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"orderId":"777","updateOrderId":"778"})", "777"},
      {R"({"orderId":777})", "777"},
      {R"({"orderId":7.5})", std::nullopt},
      {R"({"orderChainId":"5"})", std::nullopt},
      {R"(["orderId"])", std::nullopt},
      {"{}", std::nullopt},
      {"placed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(answered_order_id(c.answer), c.id);
  }
}

// The position key's fields and then requestId appear in a fixed order, with nothing optional.
TEST(ClosePositionBody, FixedKeyOrder) {
  EXPECT_EQ(close_position_body("ACC-1", "PC-9", "AAPL", "gwt-uid-1000-x"),
            R"({"positionKey":{"accountId":"ACC-1","positionCode":"PC-9","symbol":"AAPL"},)"
            R"("requestId":"gwt-uid-1000-x"})");
}

// ---- Request ids --------------------------------------------------------------------------------

TEST(RequestIds, NumberFromTheUuidReadBigEndian) {
  // Each row pairs a 16-byte uuid with the request number derived from it.
  struct Case {
    UuidBytes uuid;
    int number;
  };
  // The zero uuid gives 1000, and a one in byte 14 alone gives 1256, exactly 256 more. That shows
  // the later bytes are read as the low end of a big-endian number.
  const Case cases[] = {
      {{}, 1000},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1256},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       8455},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
        0xEF},
       5215},
  };
  for (const auto& c : cases) EXPECT_EQ(request_number(c.uuid), c.number);
  // uuid_text writes the bytes as lower-case hex in the 8-4-4-4-12 grouping.
  EXPECT_EQ(uuid_text({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
                       0xAB, 0xCD, 0xEF}),
            "01234567-89ab-cdef-0123-456789abcdef");
}

// Fifty rounds make it likely that a random id breaking the pattern would show up at least once.
TEST(RequestIds, FreshIdsHaveTheirForm) {
  // Version 4 form: the third group starts with 4 and the fourth group starts with 8, 9, a or b.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    std::string uuid = uuid_text(random_uuid_v4());
    EXPECT_TRUE(std::regex_match(uuid, uuid_v4)) << uuid;
    std::string order_id = order_request_id("trk-42");
    // The order id is "gwt-uid-", a four-digit number from 1000 up, a dash and the tracking text
    // given.
    EXPECT_TRUE(std::regex_match(order_id, std::regex("gwt-uid-[1-9][0-9]{3}-trk-42"))) << order_id;
    std::string close_id = close_request_id();
    // The prefix "gwt-uid-" is 8 characters; with the four digits and the dash after them that
    // makes 13, so substr(13) is just the uuid.
    EXPECT_TRUE(std::regex_match(close_id.substr(13), uuid_v4) && close_id.starts_with("gwt-uid-"))
        << close_id;
  }
  // With an empty tracking text the id still ends in the dash after the number.
  EXPECT_TRUE(std::regex_match(order_request_id(""), std::regex("gwt-uid-[0-9]{4}-")));
}

// ---- place_order against the fake ---------------------------------------------------------------

class PlaceOrder : public ::testing::TestWithParam<Transport> {
 protected:
  // Each instance runs over the transport given by the suite parameter, plain or TLS, and routes
  // both order paths to success answers that single tests may override.
  PlaceOrder() : server_(testing_support::options_for(GetParam())) {
    server_.route("POST", "/api/prospectiveMetrics/orders/single",
                  HttpAnswer::json(R"({"margin":12.5})"));
    server_.route("POST", "/api/orders/single",
                  HttpAnswer::json(R"({"orderId":"9001","status":"ACCEPTED"})"));
  }

  // Builds the full URL as the debug lines print it, so the expected lines can be compared
  // exactly.
  std::string url(std::string_view path) const { return server_.base_url() + std::string(path); }

  // server_ lives as long as the fixture, so brokers made in a test talk to the routes set up
  // here.
  DxTradeServer server_;
};

// The order follows its pre-check on the connection the session opened ahead of it, not on
// the pre-check's; once the session is disconnected it opens none again.
TEST_P(PlaceOrder, TheOrderTakesTheConnectionTheSessionMadeReady) {
  using namespace std::chrono_literals;
  // broker_on gives a broker pointed at the fake server, with the fake's session cookies and its
  // default active account.
  auto broker = broker_on(server_);
  // Waiting here makes sure the session has a connection open and ready before the order is
  // placed, so the ordering compared below is settled.
  ASSERT_TRUE(broker->agent().wait_for_ready_connection(20s));
  ASSERT_TRUE(server_.wait_for_connections(1, 20s));
  auto answer = broker->place_order(
      {"AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt});
  ASSERT_TRUE(answer) << answer.error().display();
  auto prechecks = server_.requests_to("/api/prospectiveMetrics/orders/single");
  auto orders = server_.requests_to("/api/orders/single");
  ASSERT_EQ(prechecks.size(), 1u);
  ASSERT_EQ(orders.size(), 1u);
  // The order's connection must compare lower than the pre-check's, which is how this test sees
  // that the order went on the connection readied ahead of time.
  EXPECT_LT(orders[0].connection, prechecks[0].connection);
  broker->disconnect();
  // After disconnect a zero wait must find nothing ready: no connection is prepared again.
  EXPECT_FALSE(broker->agent().wait_for_ready_connection(0ms));
}

TEST_P(PlaceOrder, PreCheckThenOrderWithTheSameBodyAndHeaders) {
  // The route option must reach both request bodies as "route":"SMART".
  auto broker = broker_on(server_, {.order_route = "SMART"});
  core::BrokerResult<core::PlacedOrder> answer;
  // debug_lines_of runs the call and collects every debug line it writes, so they can be compared
  // after.
  auto lines = debug_lines_of([&] {
    answer =
        broker->place_order({"AAPL", "SELL", "LIMIT", 100, 187.5, "DAY", std::nullopt, "12345"});
  });
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->text, R"({"orderId":"9001","status":"ACCEPTED"})");
  // order_id comes from answered_order_id applied to the answer text.
  EXPECT_EQ(answer->order_id, "9001") << "the id the answer names, beside its text";

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/prospectiveMetrics/orders/single");
  EXPECT_EQ(requests[1].target, "/api/orders/single");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[0].body, requests[1].body);
  // Every header except Host must match between the two posts.
  EXPECT_EQ(requests[0].headers_without({"Host"}), requests[1].headers_without({"Host"}));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(requests[1].header("Cookie"), "DXSESSION=s-99; JSESSIONID=node01abc");

  const std::string& body = requests[1].body;
  std::smatch id;
  // The request id is random, so it is pulled out of the sent body and then used to rebuild the
  // whole expected body.
  ASSERT_TRUE(
      std::regex_search(body, id, std::regex(R"re("requestId":"(gwt-uid-[0-9]{4}-trk-42)")re")))
      << body;
  EXPECT_EQ(body, order_body({.symbol = "AAPL",
                              .side = "SELL",
                              .order_type = "LIMIT",
                              .quantity = 100,
                              .price = 187.5,
                              .time_in_force = "DAY",
                              .instrument_id = "12345"},
                             "ACC-1", id[1].str(), "SMART"));
  // The result records the same request id that went out in the body, so callers can match the
  // order later.
  EXPECT_EQ(answer->request_id, id[1].str()) << "the request id the order went under";

  // Always written, debug switch or not; the payload line shows the very bytes sent.
  const std::vector<std::string> expected = {
      "[order] payload: " + body,
      "[order] POST " + url("/api/prospectiveMetrics/orders/single") + " (pre-check)",
      R"([order] pre-check response: {"margin":12.5})",
      "[order] POST " + url("/api/orders/single") + " (order)",
  };
  EXPECT_EQ(lines, expected);
}

// A failing pre-check only adds a log line, while the order's own answer decides success or the
// error.
TEST_P(PlaceOrder, AFailedPreCheckIsLoggedAndTheOrderStillDecides) {
  struct Case {
    const char* name;
    HttpAnswer precheck;
    HttpAnswer order;
    std::string precheck_line;
    // An empty error field means the row expects success.
    std::string error;  // empty: the order succeeds
  };
  // 600 characters, longer than the 500-character cut the second row checks.
  std::string long_text(600, 'm');
  const Case cases[] = {
      {"pre-check refused", HttpAnswer::text("no margin", 500),
       HttpAnswer::json(R"({"orderId":"1"})"),
       "[order] pre-check failed (continuing): {base}/api/prospectiveMetrics/orders/single: status "
       "code 500",
       ""},
      {"long pre-check answer cut to 500 characters", HttpAnswer::text(long_text),
       HttpAnswer::json(R"({"orderId":"1"})"),
       "[order] pre-check response: " + long_text.substr(0, 500), ""},
      {"order refused", HttpAnswer::json("{}"), HttpAnswer::text("Insufficient margin", 400),
       "[order] pre-check response: {}",
       "HTTP error: HTTP 400 from {base}/api/orders/single: Insufficient margin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and its routes are shared by all rows, so requests are cleared and routes reset
    // before each row, keeping the counts per row.
    server_.clear_requests();
    server_.route("POST", "/api/prospectiveMetrics/orders/single", c.precheck);
    server_.route("POST", "/api/orders/single", c.order);
    auto broker = broker_on(server_);
    core::BrokerResult<core::PlacedOrder> answer;
    auto lines = debug_lines_of([&] {
      answer = broker->place_order({"AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}});
    });
    // Swaps each "{base}" (6 characters) for the server's base URL, e.g.
    // "{base}/api/orders/single" becomes the full URL, because the port is only known at run time.
    auto fill = [&](std::string text) {
      for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) {
        text.replace(at, 6, server_.base_url());
      }
      return text;
    };
    // The four lines are payload, pre-check POST, pre-check result, order POST, so index 2 is the
    // pre-check result.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], fill(c.precheck_line));
    // Exactly one order post in every row, showing that a failed pre-check never stops or repeats
    // the order.
    EXPECT_EQ(server_.requests_to("/api/orders/single").size(), 1u);
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error().display();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().display(), fill(c.error));
    }
  }
}

TEST_P(PlaceOrder, APreCheckWithoutAnswerStillSendsTheOrder) {
  // The pre-check redirects where the agent will not follow with a body: no answer at all.
  server_.route("POST", "/api/prospectiveMetrics/orders/single",
                HttpAnswer::redirect(
                    307, server_.base_url().substr(0, server_.base_url().rfind(':')) + ":1/x"));
  // Made after the route change, so this broker meets the redirecting pre-check.
  auto broker = broker_on(server_);
  core::BrokerResult<core::PlacedOrder> answer;
  auto lines = debug_lines_of([&] {
    answer = broker->place_order({"AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}});
  });
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_EQ(lines.size(), 4u);
  // Only the prefix is checked, because the failure text depends on the transport and the system.
  EXPECT_TRUE(lines[2].starts_with("[order] pre-check failed (continuing): ")) << lines[2];
}

// Each TEST_P above runs once per transport, and transport_name labels the two runs.
INSTANTIATE_TEST_SUITE_P(Transports, PlaceOrder,
                         ::testing::Values(Transport::Plain, Transport::Tls),
                         testing_support::transport_name);

// Validation errors come back with the prefix "Order not sent: " inside the HTTP error. No request
// and no debug line is made for them.
TEST(PlaceOrderChecks, RefusesBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string side;
    std::string type;
    double quantity;
    std::optional<double> price;
    std::optional<std::string> account;
    std::string error;
  };
  // Side must be exactly BUY or SELL. Quantity and a required limit price must be finite and above
  // 0. LIMIT and STOP_LIMIT need a price. A missing or empty account reads as no account active.
  const Case cases[] = {
      {"lower-case side",
       "buy",
       "MARKET",
       1,
       {},
       "ACC-1",
       R"(side must be "BUY" or "SELL", not "buy")"},
      {"empty side", "", "MARKET", 1, {}, "ACC-1", R"(side must be "BUY" or "SELL", not "")"},
      {"other side",
       "SELL_SHORT",
       "MARKET",
       1,
       {},
       "ACC-1",
       R"(side must be "BUY" or "SELL", not "SELL_SHORT")"},
      {"zero quantity",
       "BUY",
       "MARKET",
       0,
       {},
       "ACC-1",
       "quantity must be a number above 0, not 0"},
      {"negative quantity",
       "SELL",
       "MARKET",
       -100,
       {},
       "ACC-1",
       "quantity must be a number above 0, not -100"},
      {"NaN quantity",
       "BUY",
       "MARKET",
       kNaN,
       {},
       "ACC-1",
       "quantity must be a number above 0, not nan"},
      {"infinite quantity",
       "BUY",
       "MARKET",
       kInfinity,
       {},
       "ACC-1",
       "quantity must be a number above 0, not inf"},
      {"limit without price", "BUY", "LIMIT", 1, {}, "ACC-1", "a LIMIT order needs a limit price"},
      {"stop limit without price",
       "SELL",
       "STOP_LIMIT",
       1,
       {},
       "ACC-1",
       "a STOP_LIMIT order needs a limit price"},
      {"zero limit price", "BUY", "LIMIT", 1, 0.0, "ACC-1",
       "limit price must be a number above 0, not 0"},
      {"negative limit price", "BUY", "STOP_LIMIT", 1, -2.5, "ACC-1",
       "limit price must be a number above 0, not -2.5"},
      {"NaN limit price", "BUY", "LIMIT", 1, kNaN, "ACC-1",
       "limit price must be a number above 0, not nan"},
      {"no account", "BUY", "MARKET", 1, {}, std::nullopt, "no account is active"},
      {"empty account", "BUY", "MARKET", 1, {}, "", "no account is active"},
  };
  // One server for every row, so the single empty check after the loop covers all of them.
  DxTradeServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = broker_on(server, {.active_account = c.account});
    core::BrokerResult<core::PlacedOrder> answer;
    auto lines = debug_lines_of([&] {
      // The order type and price vary per row, while symbol and time in force stay fixed.
      answer = broker->place_order({"AAPL", c.side, c.type, c.quantity, c.price, "DAY", {}, {}});
    });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "HTTP error: Order not sent: " + c.error);
    EXPECT_TRUE(lines.empty());
  }
  // Checked once after the loop: not a single row reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// The price is only checked for order types that need one, so a NaN price on MARKET passes and is
// left out of the body.
TEST(PlaceOrderChecks, APriceOnAnOrderTypeWithoutOneIsNotChecked) {
  DxTradeServer server;
  server.route("POST", "/api/orders/single", HttpAnswer::json("{}"));
  auto broker = broker_on(server);
  core::BrokerResult<core::PlacedOrder> answer;
  // Called only to take in the debug lines the order writes; their content is not checked here.
  debug_lines_of([&] {
    answer = broker->place_order({"AAPL", "BUY", "MARKET", 1, kNaN, "DAY", {}, {}});
  });
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(server.requests_to("/api/orders/single").at(0).body.find("limitPrice"),
            std::string::npos);
}

// Six threads order at once; each symbol's pre-check must arrive before its own order, whatever
// happens between threads.
TEST(PlaceOrderConcurrency, EachOrderPreChecksBeforeItIsSent) {
  DxTradeServer server;
  // The 5 ms delay keeps pre-checks in flight while other threads send, so orders from different
  // threads overlap.
  server.route("POST", "/api/prospectiveMetrics/orders/single",
               HttpAnswer::json("{}").delayed(std::chrono::milliseconds(5)));
  server.route("POST", "/api/orders/single", HttpAnswer::json("{}"));
  auto broker = broker_on(server);
  constexpr int kOrders = 6;
  std::vector<std::thread> threads;
  // One whole element per thread: the bits of a std::vector<bool> share a word, so a write
  // from one thread could undo another's.
  std::vector<char> placed(kOrders, 0);
  debug_lines_of([&] {
    for (int i = 0; i < kOrders; ++i) {
      threads.emplace_back([&, i] {
        // Each thread uses its own symbol and quantity, so its two requests can be told apart by
        // body.
        placed[i] = broker
                        ->place_order({"SYM" + std::to_string(i),
                                       "BUY",
                                       "MARKET",
                                       static_cast<double>(i + 1),
                                       {},
                                       "DAY",
                                       {},
                                       {}})
                        .has_value();
      });
    }
    for (auto& thread : threads) thread.join();
  });
  auto requests = server.requests();
  // Each order makes a pre-check and an order post, 2 × 6 = 12 requests.
  ASSERT_EQ(requests.size(), std::size_t{2 * kOrders});
  for (int i = 0; i < kOrders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(placed[i]);
    std::string symbol = "\"symbol\":\"SYM" + std::to_string(i) + "\"";
    std::vector<std::string> paths;
    for (const auto& request : requests) {
      // Collects this symbol's requests in the order the server got them; its pre-check must come
      // first, then its order.
      if (request.body.find(symbol) != std::string::npos) paths.push_back(request.path());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/prospectiveMetrics/orders/single",
                                               "/api/orders/single"}));
  }
}

// ---- cancel, close, history ---------------------------------------------------------------------

TEST(CancelOrder, DeletesByTheGivenAccountAndChain) {
  // Only DELETE on the cancel path is routed.
  DxTradeServer server;
  server.route("DELETE", "/api/orders/cancel", HttpAnswer::json(R"({"cancelled":true})"));
  // The active account differs on purpose, so the test shows the account argument, not the active
  // one, goes into the query.
  auto broker = broker_on(server, {.active_account = "ACC-OTHER"});
  auto answer = broker->cancel_order("ACC-1", "chain-77");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, R"({"cancelled":true})");
  auto request = server.requests().at(0);
  // Account and chain id travel as query parameters, in that order.
  EXPECT_EQ(request.target, "/api/orders/cancel?accountId=ACC-1&orderChainId=chain-77");
  EXPECT_EQ(request.body, "");
  // The DELETE carries no body and no Content-Length header at all.
  EXPECT_FALSE(request.header("Content-Length"));
}

TEST(ClosePosition, PostsTheClosingBodyForTheActiveAccount) {
  DxTradeServer server;
  // close_position uses the broker's active account (ACC-1 by default in broker_on) together with
  // the given position code and symbol.
  server.route("POST", "/api/positions/close", HttpAnswer::json(R"({"orderId":"5"})"));
  auto broker = broker_on(server);
  auto answer = broker->close_position("PC-9", "AAPL");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, R"({"orderId":"5"})");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json; charset=UTF-8");
  // The request id is "gwt-uid-", a number from 1000 up, a dash, then a version 4 uuid, as made by
  // close_request_id.
  EXPECT_TRUE(std::regex_match(
      request.body,
      std::regex(
          R"(\{"positionKey":\{"accountId":"ACC-1","positionCode":"PC-9","symbol":"AAPL"\},)"
          R"("requestId":"gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
      << request.body;

  // Routing the same path again replaces its answer, so the second call meets a 404.
  server.route("POST", "/api/positions/close", HttpAnswer::text("unknown position", 404));
  auto refused = broker->close_position("PC-0", "AAPL");
  ASSERT_FALSE(refused);
  // A refusal reports the status, the full URL and the server's answer text.
  EXPECT_EQ(refused.error().display(), "HTTP error: HTTP 404 from " + server.base_url() +
                                           "/api/positions/close: unknown position");
}

// Without an active account the close is refused locally and sends nothing.
TEST(ClosePosition, RefusedWithoutAnActiveAccount) {
  DxTradeServer server;
  auto broker = broker_on(server, {.active_account = std::nullopt});
  auto answer = broker->close_position("PC-9", "AAPL");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "HTTP error: Position not closed: no account is active");
  EXPECT_TRUE(server.requests().empty());
}

// request_order_history returns true whether the server accepts, refuses or cannot be reached.
TEST(OrderHistory, PostsTheSpanAndAlwaysSucceeds) {
  struct Case {
    const char* name;
    // The "unreachable" row has no answer, so its broker points at a port where nothing listens.
    std::optional<HttpAnswer> answer;  // none: nobody listens
  };
  const Case cases[] = {
      {"accepted", HttpAnswer::json("{}")},
      {"refused", HttpAnswer::text("nope", 500)},
      {"unreachable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    std::shared_ptr<DxTradeBroker> broker;
    if (c.answer) {
      server.route("POST", "/api/orders/historyToOrders", *c.answer);
      broker = broker_on(server);
    } else {
      // Built from session parts alone, with no fake server behind the URL.
      broker =
          std::make_shared<DxTradeBroker>(DxTradeSessionParts{.base_url = "http://127.0.0.1:1"});
    }
    EXPECT_TRUE(broker->request_order_history(1700000000000, 1700003600000));
    if (c.answer) {
      auto request = server.requests().at(0);
      // The span goes out as from and to query parameters, unchanged.
      EXPECT_EQ(request.target, "/api/orders/historyToOrders?from=1700000000000&to=1700003600000");
      // Unlike cancel, this empty POST does send a Content-Length of 0.
      EXPECT_EQ(request.header("Content-Length"), "0");
      EXPECT_EQ(request.body, "");
    }
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
