// Reading orders, positions, instruments and account metrics from the server's parsed JSON.
#include "core/json_read.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/outcome.hpp"

namespace orvantix::core {
namespace {

JsonValue json(const char* text) { return JsonValue::parse(text); }

using namespace testing_support;  // outcome

// Order fields come in several kinds. Ids take any value and keep it as text, like
// string_or_number. Quantities and prices are lenient floats, where anything but a number reads as
// none. Versions, counts and times are strict i64. The rest are strict strings and booleans, plus
// one raw JSON member.
TEST(ReadOrder, FieldKinds) {
  struct Case {
    const char* input;
    Order expected;
  };
  // A lenient float that fails leaves only its own field empty. In the "NaN" case, side is still
  // read as "BUY".
  const Case cases[] = {
      // number-or-text ids
      {R"({"orderId":12345})", {.order_id = "12345"}},
      {R"({"orderId":"12345"})", {.order_id = "12345"}},
      {R"({"orderId":true})", {.order_id = "true"}},
      {R"({"orderId":null})", {}},
      {R"({"orderChainId":-7})", {.order_chain_id = "-7"}},
      {R"({"orderChainId":18446744073709551615})", {.order_chain_id = "18446744073709551615"}},
      {R"({"orderChainId":123.0})", {.order_chain_id = "123.0"}},
      {R"({"orderChainId":[1,{"b":1,"a":"x"}]})", {.order_chain_id = R"([1,{"a":"x","b":1}])"}},
      // lenient floats: what is not a number is none, the rest of the order stands
      {R"({"quantity":"NaN","side":"BUY"})", {.side = "BUY"}},
      {R"({"quantity":true,"limitPrice":{}})", {}},
      {R"({"quantity":100,"averagePrice":-0.5})", {.quantity = 100.0, .average_price = -0.5}},
      {R"({"filledQuantity":18446744073709551615})", {.filled_quantity = 18446744073709551615.0}},
      // whole numbers
      {R"({"version":3})", {.version = 3}},
      {R"({"version":-9223372036854775808})", {.version = std::numeric_limits<std::int64_t>::min()}},
      {R"({"legCount":9223372036854775807})", {.leg_count = std::numeric_limits<std::int64_t>::max()}},
      {R"({"createdTime":1700000000000,"modifiedTime":1,"lastFillTime":null})",
       {.created_time = 1700000000000, .modified_time = 1}},
      // flags, text, raw JSON
      {R"({"finalStatus":false,"type":"LIMIT","timeInForce":""})",
       {.order_type = "LIMIT", .final_status = false, .time_in_force = ""}},
      {R"({"instruments":{"9":{"symbol":"AAPL"}}})",
       {.instruments = JsonValue::parse(R"({"9":{"symbol":"AAPL"}})")}},
      // keys match exactly; unknown keys are skipped whatever they hold
      {R"({"OrderId":"1","orderid":"2","extra":[1,2,{"x":null}]})", {}},
      // legs
      {R"({"legs":null})", {}},
      {R"({"legs":[]})", {.legs = std::vector<OrderLeg>{}}},
      {R"({"legs":[{"instrument":"AAPL","positionEffect":"CLOSING","price":"x","legRatio":1}]})",
       {.legs = std::vector<OrderLeg>{
            {.instrument = "AAPL", .position_effect = "CLOSING", .leg_ratio = 1.0}}}},
      {R"({"legs":[["MSFT","OPENING",1.5]]})",
       {.legs = std::vector<OrderLeg>{
            {.instrument = "MSFT", .position_effect = "OPENING", .price = 1.5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto order = read_order(json(c.input));
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(*order, c.expected);
  }
}

// Strict kinds fail the whole order. 3.0 fails even though it is whole, because the parser holds
// it as a float. A float is shown in errors by its plain digits, so 1e3 appears as 1000.0.
TEST(ReadOrder, Failures) {
  struct Case {
    const char* input;
    const char* error;
  };
  // 9223372036854775808 fits in u64, so the parser keeps it as an integer, and the failure is a
  // value out of range. Past 64 bits, or below the i64 minimum, the parser holds a float, so the
  // failure is a type failure. That float prints as "18446744073709552000.0": 17 shortest digits
  // padded with zeros.
  const Case cases[] = {
      {R"({"version":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"version":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"version":"3"})", "invalid type: string \"3\", expected i64"},
      {R"({"version":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      // beyond 64 bits the parser holds a float: a type failure, not a value failure
      {R"({"legCount":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {R"({"createdTime":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"({"account":5})", "invalid type: integer `5`, expected a string"},
      {R"({"status":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"side":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"finalStatus":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"finalStatus":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"legs":{}})", "invalid type: map, expected a sequence"},
      {R"({"legs":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"legs":[null]})", "invalid type: null, expected struct OrderLeg"},
      {R"({"legs":[{},7]})", "invalid type: integer `7`, expected struct OrderLeg"},
      {R"({"legs":[{"instrument":false}]})", "invalid type: boolean `false`, expected a string"},
      {R"({"legs":[[null,null,null,null,null,null,null,null,null]]})",
       "invalid length 9, expected fewer elements in array"},
      {R"("order")", "invalid type: string \"order\", expected struct Order"},
      {"null", "invalid type: null, expected struct Order"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct Order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(read_order(json(c.input))), c.error);
  }
}

// In the array form, element positions follow the order of the field declarations, so ["ACC-1",
// 77] fills account and order_id. The number 77 becomes "77" because ids keep numbers as text.
TEST(ReadOrder, ArrayFormFollowsDeclarationOrder) {
  auto two = read_order(json(R"(["ACC-1", 77])"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (Order{.account = "ACC-1", .order_id = "77"}));

  // All 27 fields, each at its place and read by its own kind.
  const char* all = R"([
      "A", 1, "CODE", 2, "CL", "ACT", 3, "LIMIT", "AAPL", "WORKING", true, "BUY", "GTC",
      [["AAPL", "OPENING"]], "t1", "t2", 4, 5.5, "x", 7, 8, 9, "DAY", {"1": 2}, 10, 11, 12])";
  // The 19th element, "x", falls on a lenient float field, so that field reads as none and is
  // absent from expected. The 14th element is a leg in its own array form.
  auto full = read_order(json(all));
  ASSERT_TRUE(full) << full.error();
  const Order expected{
      .account = "A",
      .order_id = "1",
      .order_code = "CODE",
      .version = 2,
      .client_order_id = "CL",
      .action_code = "ACT",
      .leg_count = 3,
      .order_type = "LIMIT",
      .instrument = "AAPL",
      .status = "WORKING",
      .final_status = true,
      .side = "BUY",
      .tif = "GTC",
      .legs = std::vector<OrderLeg>{{.instrument = "AAPL", .position_effect = "OPENING"}},
      .issue_time = "t1",
      .transaction_time = "t2",
      .order_chain_id = "4",
      .quantity = 5.5,
      .average_price = 7.0,
      .filled_quantity = 8.0,
      .remaining_quantity = 9.0,
      .time_in_force = "DAY",
      .instruments = JsonValue::parse(R"({"1":2})"),
      .created_time = 10,
      .modified_time = 11,
      .last_fill_time = 12,
  };
  EXPECT_EQ(*full, expected);

  // Unlike Wire, an empty array is a valid Order, because no leading elements are required.
  EXPECT_EQ(outcome(read_order(json("[]"))), "ok");
  std::string too_long = "[";
  // This builds one null more than the 27 fields.
  for (int i = 0; i < 28; ++i) too_long += i == 0 ? "null" : ",null";
  too_long += "]";
  EXPECT_EQ(outcome(read_order(json(too_long.c_str()))),
            "invalid length 28, expected fewer elements in array");
  // An element of the wrong kind is reported before the surplus length.
  EXPECT_EQ(outcome(read_order(json("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,"
                                     "23,24,25,26,27,28]"))),
            "invalid type: integer `1`, expected a string");
}

TEST(ReadLists, FirstBadElementFailsTheWholeList) {
  // One bad element fails the whole list, with no partial result.
  EXPECT_EQ(outcome(read_orders(json(R"([{"orderId":1},{"orderId":2},null])"))),
            "invalid type: null, expected struct Order");
  EXPECT_EQ(outcome(read_orders(json(R"({"orderId":1})"))), "invalid type: map, expected a sequence");
  EXPECT_EQ(outcome(read_positions(json(R"([{"quantity":1},{"quantity":"2"}])"))),
            "invalid type: string \"2\", expected f64");
  EXPECT_EQ(outcome(read_instruments(json("null"))), "invalid type: null, expected a sequence");

  // Elements keep their input order; they are not sorted by id.
  auto orders = read_orders(json(R"([{"orderId":"b"},{"orderId":"a"}])"));
  ASSERT_TRUE(orders) << orders.error();
  EXPECT_EQ(*orders, (std::vector<Order>{{.order_id = "b"}, {.order_id = "a"}}));
  auto none = read_positions(json("[]"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Position floats are strict, unlike Order's lenient floats. positionKey is a nested record whose
// instrument id keeps numbers as text (42 becomes "42"). takeProfit is raw JSON, and stopLoss
// takes null as none.
TEST(ReadPosition, StrictFloatsNestedKeyAndRawValues) {
  struct Case {
    const char* input;
    std::optional<Position> expected;
    const char* error;
  };
  const Case cases[] = {
      {R"({"quantity":-25,"cost":1.5,"time":1700000000000,"symbol":"AAPL"})",
       Position{.quantity = -25.0, .cost = 1.5, .time = 1700000000000, .symbol = "AAPL"}, ""},
      {R"({"positionKey":null})", Position{}, ""},
      {R"({"positionKey":{"instrumentId":42,"positionCode":"P1"}})",
       Position{.position_key = PositionKey{.instrument_id = "42", .position_code = "P1"}}, ""},
      {R"({"positionKey":["7"]})", Position{.position_key = PositionKey{.instrument_id = "7"}}, ""},
      {R"({"positionKey":{}})", Position{.position_key = PositionKey{}}, ""},
      {R"({"takeProfit":{"b":1,"a":[null]},"stopLoss":"12.5"})",
       Position{.take_profit = JsonValue::parse(R"({"a":[null],"b":1})"), .stop_loss = "12.5"}, ""},
      {R"({"takeProfit":3,"stopLoss":null})", Position{.take_profit = 3}, ""},
      {R"({"quantity":"1"})", std::nullopt, "invalid type: string \"1\", expected f64"},
      {R"({"marginRate":false})", std::nullopt, "invalid type: boolean `false`, expected f64"},
      {R"({"time":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      {R"({"positionKey":"k"})", std::nullopt, "invalid type: string \"k\", expected struct PositionKey"},
      {R"({"positionKey":{"positionCode":1}})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"positionKey":[1,"a",2]})", std::nullopt,
       "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto position = read_position(json(c.input));
    if (c.expected) {
      ASSERT_TRUE(position) << position.error();
      EXPECT_EQ(*position, *c.expected);
    } else {
      EXPECT_EQ(outcome(position), c.error);
    }
  }
}

// Precision fields are i32. A whole number outside −2147483648…2147483647 is a value failure,
// while 2.0 is a type failure because it is held as a float.
TEST(ReadInstrument, SmallWholeNumbersAndTextMaps) {
  struct Case {
    const char* input;
    std::optional<Instrument> expected;
    const char* error;
  };
  // In the array form the id at element 1 accepts the integer 1, so the first failure is element 2
  // at symbol. Eighteen nulls are one more than the instrument's fields.
  const Case cases[] = {
      {R"({"id":1001,"symbol":"AAPL","type":"STOCK","precision":2,"lotSize":1,"open":true})",
       Instrument{.id = "1001", .symbol = "AAPL", .instrument_type = "STOCK", .precision = 2,
                  .lot_size = 1.0, .open = true},
       ""},
      {R"({"currencyPrecision":2147483647,"quantityPrecision":-2147483648})",
       Instrument{.currency_precision = 2147483647, .quantity_precision = -2147483648}, ""},
      {R"({"precision":2147483648})", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {R"({"precision":-2147483649})", std::nullopt,
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"precision":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i32"},
      {R"({"precision":2.0})", std::nullopt, "invalid type: floating point `2.0`, expected i32"},
      {R"({"additionalFields":{"borrow":"HTB","sector":""}})",
       Instrument{.additional_fields = TextMap{{"borrow", "HTB"}, {"sector", ""}}}, ""},
      {R"({"additionalFields":{}})", Instrument{.additional_fields = TextMap{}}, ""},
      {R"({"additionalFields":{"a":"x","b":true}})", std::nullopt,
       "invalid type: boolean `true`, expected a string"},
      {R"({"additionalFields":{"a":null}})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"additionalFields":["a"]})", std::nullopt, "invalid type: sequence, expected a map"},
      {R"({"pipsSize":"0.01"})", std::nullopt, "invalid type: string \"0.01\", expected f64"},
      {R"({"open":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]", std::nullopt,
       "invalid type: integer `2`, expected a string"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       std::nullopt, "invalid length 18, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto instrument = read_instrument(json(c.input));
    if (c.expected) {
      ASSERT_TRUE(instrument) << instrument.error();
      EXPECT_EQ(*instrument, *c.expected);
    } else {
      EXPECT_EQ(outcome(instrument), c.error);
    }
  }
}

TEST(ReadAccountMetrics, StrictFloatsAndOptionalNull) {
  // "openPL" is not the key the reader matches, since keys match exactly, so open_pl stays unset.
  auto metrics = read_account_metrics(json(R"({"equity":1000,"dayNetPl":-12.25,"openPL":5})"));
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(*metrics, (AccountMetrics{.equity = 1000.0, .day_net_pl = -12.25}));

  EXPECT_EQ(outcome(read_account_metrics(json(R"({"equity":"1000"})"))),
            "invalid type: string \"1000\", expected f64");
  EXPECT_EQ(outcome(read_account_metrics(json("null"))),
            "invalid type: null, expected struct AccountMetrics");

  // The optional reader turns a null into success holding nothing, where read_account_metrics
  // fails on null.
  auto absent = read_optional_account_metrics(json("null"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // The array form fills the first two fields in order: available_funds gets 1 and open_pl gets 2.
  auto present = read_optional_account_metrics(json(R"([1,2])"));
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, (AccountMetrics{.available_funds = 1.0, .open_pl = 2.0}));
}

}  // namespace
}  // namespace orvantix::core
