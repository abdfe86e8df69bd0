// Reading orders, positions, instruments and account metrics from the server's JSON, and reading
// back what the page's writer writes.
#include "dxtrade/record_readers.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "tests/support/outcome.hpp"

namespace orvantix::dxtrade {
namespace {

using core::AccountMetrics;
using core::Instrument;
using core::JsonValue;
using core::Order;
using core::OrderLeg;
using core::Position;
using core::PositionKey;
using core::TextMap;
using core::serialize;
using core::to_json;
using core::testing_support::outcome;

// Turns a literal into the JsonValue that these readers take. read_instrument_text further down is
// the only reader fed raw text, so only its failures carry a line and column.
JsonValue parsed(const char* text) { return JsonValue::parse(text); }

// Each row must read successfully and compare equal to its expected Order. Id fields take any
// scalar as text: 12345, "12345" and true all become text, while null leaves the field unset. An
// array or object becomes compact JSON with its keys sorted, so {"b":1,"a":"x"} comes back as
// {"a":"x","b":1}.
TEST(ReadOrder, FieldKinds) {
  struct Case {
    const char* input;
    // Fields not named in a row's designated initializer keep their defaults, so each row also
    // checks that nothing else was set.
    Order expected;
  };
  // In the lenient-float rows, "NaN", true and {} each leave their float unset while the side
  // beside them still reads. The largest unsigned 64-bit value is kept as text in an id field and
  // as a double in filled_quantity. A whole-number field takes the exact i64 minimum and maximum.
  // Keys must match case exactly, so OrderId and orderid are skipped like any other unknown key. A
  // leg read from an array is filled by position, and a leg price of "x" is dropped like any other
  // lenient float.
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
      {R"({"version":-9223372036854775808})",
       {.version = std::numeric_limits<std::int64_t>::min()}},
      {R"({"legCount":9223372036854775807})",
       {.leg_count = std::numeric_limits<std::int64_t>::max()}},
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
       {.legs =
            std::vector<OrderLeg>{
                {.instrument = "AAPL", .position_effect = "CLOSING", .leg_ratio = 1.0}}}},
      {R"({"legs":[["MSFT","OPENING",1.5]]})",
       {.legs =
            std::vector<OrderLeg>{
                {.instrument = "MSFT", .position_effect = "OPENING", .price = 1.5}}}},
  };
  // ASSERT_TRUE returns from the whole test, so one failed read skips the rows after it. The
  // streamed error and the SCOPED_TRACE input show which row it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto order = read_order(parsed(c.input));
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(*order, c.expected);
  }
}

// Each row must fail with exactly this message. Whole-number fields refuse any float, even 3.0,
// and 1e3 is reported as `1000.0`. 9223372036854775808 is one past the i64 maximum and is a value
// failure. 18446744073709551616 does not fit 64 bits, so it is held as a float and fails on type
// instead. A leg given as an array of 9 elements is too long for a leg.
TEST(ReadOrder, Failures) {
  struct Case {
    const char* input;
    const char* error;
  };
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
  // outcome() renders a result as text: the error message on failure, or "ok" on success, as the
  // empty-array check below shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(read_order(parsed(c.input))), c.error);
  }
}

// The array form fills fields by position. 77 lands in order_id and is stored as the text "77", as
// in the object form.
TEST(ReadOrder, ArrayFormFollowsDeclarationOrder) {
  auto two = read_order(parsed(R"(["ACC-1", 77])"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (Order{.account = "ACC-1", .order_id = "77"}));

  // All 27 fields, each at its place and read by its own kind.
  const char* all = R"([
      "A", 1, "CODE", 2, "CL", "ACT", 3, "LIMIT", "AAPL", "WORKING", true, "BUY", "GTC",
      [["AAPL", "OPENING"]], "t1", "t2", 4, 5.5, "x", 7, 8, 9, "DAY", {"1": 2}, 10, 11, 12])";
  // The 19th element, "x", falls on limit_price. As a lenient float it leaves that field unset,
  // which is why expected has no limit_price while the 20th element, 7, still becomes
  // average_price.
  auto full = read_order(parsed(all));
  ASSERT_TRUE(full) << full.error();
  // The remaining positions show the order the fields are declared in: legs 14th, order_chain_id
  // 17th (4 becomes "4"), instruments 24th, and the three times last.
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
  // A shift of even one position would put a value into a field of the wrong kind or the wrong
  // name, and this comparison would fail.
  EXPECT_EQ(*full, expected);

  // An empty array is a valid order with every field left at its default.
  EXPECT_EQ(outcome(read_order(parsed("[]"))), "ok");
  // Twenty-eight nulls is one more than the 27 fields. Nulls pass every field's kind check, so
  // only the length can fail.
  std::string too_long = "[";
  for (int i = 0; i < 28; ++i) too_long += i == 0 ? "null" : ",null";
  too_long += "]";
  EXPECT_EQ(outcome(read_order(parsed(too_long.c_str()))),
            "invalid length 28, expected fewer elements in array");
  // An element of the wrong kind is reported before the surplus length.
  EXPECT_EQ(outcome(read_order(parsed("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,"
                                      "23,24,25,26,27,28]"))),
            "invalid type: integer `1`, expected a string");
}

// A list reader returns either every element or the first element's failure, never a partial list.
TEST(ReadLists, FirstBadElementFailsTheWholeList) {
  // The first two orders read fine, but the null third element fails the whole list.
  EXPECT_EQ(outcome(read_orders(parsed(R"([{"orderId":1},{"orderId":2},null])"))),
            "invalid type: null, expected struct Order");
  // A single object is not taken as a one-element list.
  EXPECT_EQ(outcome(read_orders(parsed(R"({"orderId":1})"))),
            "invalid type: map, expected a sequence");
  // Positions use strict floats, so the quoted "2" is an error here. In read_order a lenient float
  // field would have dropped it.
  EXPECT_EQ(outcome(read_positions(parsed(R"([{"quantity":1},{"quantity":"2"}])"))),
            "invalid type: string \"2\", expected f64");
  // null is not an empty list. Only [] is, as checked below.
  EXPECT_EQ(outcome(read_instruments(parsed("null"))), "invalid type: null, expected a sequence");

  // Elements keep their input order. They are not sorted by id, so "b" stays first.
  auto orders = read_orders(parsed(R"([{"orderId":"b"},{"orderId":"a"}])"));
  ASSERT_TRUE(orders) << orders.error();
  EXPECT_EQ(*orders, (std::vector<Order>{{.order_id = "b"}, {.order_id = "a"}}));
  auto none = read_positions(parsed("[]"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Position floats are strict: a string or boolean fails the read instead of being dropped.
// positionKey may be null (unset), an object, or an array read by position, and {} gives a present
// key with default fields. takeProfit and stopLoss keep raw JSON, objects with sorted keys and a
// string as a string. A null stopLoss stays unset.
TEST(ReadPosition, StrictFloatsNestedKeyAndRawValues) {
  struct Case {
    const char* input;
    // Set only on rows that must succeed. On failure rows it is nullopt and error holds the exact
    // message.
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
      {R"({"positionKey":"k"})", std::nullopt,
       "invalid type: string \"k\", expected struct PositionKey"},
      {R"({"positionKey":{"positionCode":1}})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"positionKey":[1,"a",2]})", std::nullopt,
       "invalid length 3, expected fewer elements in array"},
  };
  // Rows with an expected position must read and match. The others must fail with exactly the
  // row's message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto position = read_position(parsed(c.input));
    if (c.expected) {
      ASSERT_TRUE(position) << position.error();
      EXPECT_EQ(*position, *c.expected);
    } else {
      EXPECT_EQ(outcome(position), c.error);
    }
  }
}

// The precision fields are i32. 2147483647 and -2147483648 read, and one past either end is a
// value failure. So is 9223372036854775808, although a whole-number i64 field sees it as a float's
// type failure only above 64 bits. additionalFields must be an object of strings: a boolean, a
// null or an array fails the read. In the array form the first element, 1, fits id as text, so the
// failure is the 2 in the symbol position. Eighteen nulls is too long.
TEST(ReadInstrument, SmallWholeNumbersAndTextMaps) {
  struct Case {
    const char* input;
    std::optional<Instrument> expected;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":1001,"symbol":"AAPL","type":"STOCK","precision":2,"lotSize":1,"open":true})",
       Instrument{.id = "1001",
                  .symbol = "AAPL",
                  .instrument_type = "STOCK",
                  .precision = 2,
                  .lot_size = 1.0,
                  .open = true},
       ""},
      {R"({"currencyPrecision":2147483647,"quantityPrecision":-2147483648})",
       Instrument{.currency_precision = 2147483647, .quantity_precision = -2147483648}, ""},
      {R"({"precision":2147483648})", std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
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
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
       "null]",
       std::nullopt, "invalid length 18, expected fewer elements in array"},
  };
  // Same pattern as the position table: success rows compare the whole Instrument, failure rows
  // compare the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto instrument = read_instrument(parsed(c.input));
    if (c.expected) {
      ASSERT_TRUE(instrument) << instrument.error();
      EXPECT_EQ(*instrument, *c.expected);
    } else {
      EXPECT_EQ(outcome(instrument), c.error);
    }
  }
}

// "openPL" is not a key this reader takes, so 5 is skipped as unknown and open_pl stays unset. Its
// own spelling appears in the array form below.
TEST(ReadAccountMetrics, StrictFloatsAndOptionalNull) {
  auto metrics = read_account_metrics(parsed(R"({"equity":1000,"dayNetPl":-12.25,"openPL":5})"));
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(*metrics, (AccountMetrics{.equity = 1000.0, .day_net_pl = -12.25}));

  // The metrics floats are strict, like position floats: "1000" is refused rather than dropped.
  EXPECT_EQ(outcome(read_account_metrics(parsed(R"({"equity":"1000"})"))),
            "invalid type: string \"1000\", expected f64");
  // The plain reader needs a record, and null fails as the wrong type.
  EXPECT_EQ(outcome(read_account_metrics(parsed("null"))),
            "invalid type: null, expected struct AccountMetrics");

  // The optional reader accepts null as a successful read of no metrics, not as a failure.
  auto absent = read_optional_account_metrics(parsed("null"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // A present value still goes through the record reader. In array form the first two positions
  // are available_funds and open_pl.
  auto present = read_optional_account_metrics(parsed(R"([1,2])"));
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, (AccountMetrics{.available_funds = 1.0, .open_pl = 2.0}));
}

// read_instrument_text reads straight from text, field by field in the order they appear. A known
// field seen twice fails at its second key. In {"symbol":"AAPL","symbol":"MSFT"}, column 25 is the
// closing quote of the second "symbol", before "MSFT" is read. Unknown keys may repeat, and inside
// additionalFields a repeated key keeps its last value. Every error gets the line and column of
// the last character read: the 1 at column 11, or the final l of null at column 4.
TEST(ReadInstrumentText, ReadsInTextOrderAndRefusesRepeatedFields) {
  struct Case {
    const char* text;
    std::optional<Instrument> expected;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":1001,"symbol":"AAPL","precision":2,"additionalFields":{"borrow":"ETB"}})",
       Instrument{.id = "1001",
                  .symbol = "AAPL",
                  .precision = 2,
                  .additional_fields = TextMap{{"borrow", "ETB"}}},
       ""},
      {R"([7,"AAPL"])", Instrument{.id = "7", .symbol = "AAPL"}, ""},
      // Unknown keys may repeat, and nested objects keep their last value.
      {R"({"x":1,"x":[2],"symbol":"A"})", Instrument{.symbol = "A"}, ""},
      {R"({"additionalFields":{"a":"1","a":"2"}})",
       Instrument{.additional_fields = TextMap{{"a", "2"}}}, ""},
      {R"({"extra":{"a":[[1,{"b":[]}]],"c":{}},"symbol":"S","more":[[],{}]})",
       Instrument{.symbol = "S"}, ""},
      {R"({"symbol":"AAPL","symbol":"MSFT"})", std::nullopt,
       "duplicate field `symbol` at line 1 column 25"},
      // The repeat fails at its key, before its value is looked at.
      {R"({"open":true,"open":"x"})", std::nullopt, "duplicate field `open` at line 1 column 19"},
      {R"({"id":1,"id":2})", std::nullopt, "duplicate field `id` at line 1 column 12"},
      // Text order decides which failure is reported.
      {R"({"symbol":1,"open":2})", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"{\n  \"symbol\": \"A\",\n  \"precision\": 2.5\n}", std::nullopt,
       "invalid type: floating point `2.5`, expected i32 at line 3 column 18"},
      {"{\"precision\":4294967296 }", std::nullopt,
       "invalid value: integer `4294967296`, expected i32 at line 1 column 23"},
      {R"({"additionalFields":{"a":true}})", std::nullopt,
       "invalid type: boolean `true`, expected a string at line 1 column 30"},
      {"5", std::nullopt,
       "invalid type: integer `5`, expected struct Instrument at line 1 column 1"},
      {"null", std::nullopt, "invalid type: null, expected struct Instrument at line 1 column 4"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
       "null]",
       std::nullopt, "invalid length 18, expected fewer elements in array at line 1 column 91"},
      {R"({"symbol":"A",})", std::nullopt,
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 "
       "column 15"},
      {R"({"symbol":"A")", std::nullopt,
       "syntax error while parsing object - unexpected end of input; expected '}' at "
       "line 1 column 13"},
  };
  // Each row either reads to the expected Instrument or fails with the exact located message. Only
  // this reader adds "at line N column M".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto instrument = read_instrument_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(instrument) << instrument.error();
      EXPECT_EQ(*instrument, *c.expected);
    } else {
      EXPECT_EQ(outcome(instrument), c.error);
    }
  }
}

// Writing then reading back through the server's reader catches a key spelt differently on
// the two sides.
TEST(RecordJson, PageFormReadsBackThroughTheServerReaders) {
  // Most fields hold a value distinct from the others, so a key written and read under different
  // names loses that value and the comparison shows it.
  const Order order{.account = "A",
                    .order_id = "1",
                    .order_code = "C",
                    .version = 2,
                    .client_order_id = "CL",
                    .action_code = "AC",
                    .leg_count = 1,
                    .order_type = "LIMIT",
                    .instrument = "AAPL",
                    .status = "FILLED",
                    .final_status = true,
                    .side = "SELL",
                    .tif = "GTC",
                    .legs = std::vector<OrderLeg>{{.instrument = "AAPL",
                                                   .position_effect = "CLOSING",
                                                   .price = 1,
                                                   .leg_ratio = 2,
                                                   .quantity = 3,
                                                   .filled_quantity = 4,
                                                   .remaining_quantity = 5,
                                                   .average_price = 6}},
                    .issue_time = "t1",
                    .transaction_time = "t2",
                    .order_chain_id = "CH",
                    .quantity = -7,
                    .limit_price = 8,
                    .average_price = 9,
                    .filled_quantity = 10,
                    .remaining_quantity = 11,
                    .time_in_force = "GTC"};
  // The Order goes through serialize, then parse, then read_order. The result is compared directly
  // with the original, so a failed read fails this check as well.
  EXPECT_EQ(read_order(JsonValue::parse(serialize(order))), order);

  // take_profit as an array and stop_loss as an object check that both raw JSON fields survive the
  // trip unchanged.
  const Position position{.uid = "U",
                          .account_id = "A",
                          .position_key = PositionKey{.instrument_id = "1", .position_code = "P"},
                          .quantity = 1,
                          .cost = 2,
                          .cost_basis = 3,
                          .open_cost = 4,
                          .margin_rate = 5,
                          .time = 6,
                          .modified_time = 7,
                          .user_login = "L",
                          .take_profit = JsonValue::parse("[1]"),
                          .stop_loss = JsonValue::parse(R"({"a":1})"),
                          .symbol = "S"};
  // Positions are written with to_json and read back through the strict reader, so a float written
  // as text would fail here.
  EXPECT_EQ(read_position(JsonValue::parse(to_json(position))), position);

  // open is false and a one-entry text map is set, so both the boolean and the map keys are
  // written and read back.
  const Instrument instrument{.id = "1",
                              .symbol = "S",
                              .description = "D",
                              .instrument_type = "T",
                              .subtype = "ST",
                              .currency = "USD",
                              .currency_precision = 2,
                              .precision = 3,
                              .pips_size = 0.01,
                              .quantity_increment = 1,
                              .quantity_precision = 0,
                              .price_increment = 0.01,
                              .lot_size = 100,
                              .multiplier = 1,
                              .open = false,
                              .trading_hours = "H",
                              .additional_fields = TextMap{{"a", "b"}}};
  // A read failure or any field that differs after the round trip fails the comparison.
  EXPECT_EQ(read_instrument(JsonValue::parse(to_json(instrument))), instrument);

  // Twelve positional values, each different, so two fields swapped by the writer or the reader
  // come back unequal.
  const AccountMetrics metrics{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Unlike the other three, these metrics go through read_account_metrics, so a missing or null
  // value would fail rather than read as absent.
  EXPECT_EQ(read_account_metrics(JsonValue::parse(to_json(metrics))), metrics);
}

}  // namespace
}  // namespace orvantix::dxtrade
