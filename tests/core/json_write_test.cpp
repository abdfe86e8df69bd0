// The page's and the journal's JSON text: floats, strings, raw values, records and the state.
#include "core/json_write.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

// Writes one float into a fresh string, by default in the page's form with a signed exponent.
std::string float_text(double value, ExponentSign sign = ExponentSign::Always) {
  std::string out;
  append_json_float(out, value, sign);
  return out;
}

// The result includes the surrounding quotes, as the expected texts below show.
std::string string_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonFloat, PlainInsideItsRangeExponentOutside) {
  struct Case {
    double value;
    const char* page;     // ExponentSign::Always
    const char* compact;  // ExponentSign::WhenNegative
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The cases mark the edges of the plain range: 9999999999999998.0, with 16 integer digits, stays
  // plain while 1e16, with 17, does not; 0.00001, with four zeros after the point, stays plain
  // while 0.0000099, with five, does not. Whole numbers keep a ".0", -0.0 keeps its sign, and NaN
  // and both infinities write null.
  const Case cases[] = {
      {100, "100.0", "100.0"},
      {0.05, "0.05", "0.05"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {-3, "-3.0", "-3.0"},
      {123456.789, "123456.789", "123456.789"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e+16", "1e16"},
      {-1e16, "-1e+16", "-1e16"},
      {1.5e16, "1.5e+16", "1.5e16"},
      {1e21, "1e+21", "1e21"},
      {0.00001, "0.00001", "0.00001"},
      {0.000012345, "0.000012345", "0.000012345"},
      {0.0000099, "9.9e-6", "9.9e-6"},
      {0.0000015, "1.5e-6", "1.5e-6"},
      {-1.5e-7, "-1.5e-7", "-1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308"},
      {5e-324, "5e-324", "5e-324"},
      {std::nan(""), "null", "null"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(float_text(c.value), c.page);
    // WhenNegative differs from Always only in dropping the '+' of a positive exponent, as in 1e16
    // against 1e+16.
    EXPECT_EQ(float_text(c.value, ExponentSign::WhenNegative), c.compact);
  }
}

TEST(JsonFloat, EveryWrittenFloatReadsBackAsTheSameNumber) {
  // Values where shortest digits are easy to get wrong: repeating fractions, the smallest
  // subnormal and the smallest normal double, the largest double below 1e16, and 1e23.
  const double values[] = {
      1.0 / 3, 2.0 / 3e-9,           123456789012345678.0,    0.1,
      1e-5,    9.999999999999999e15, 4.9406564584124654e-324, 2.2250738585072014e-308,
      1e23};
  for (double value : values) {
    SCOPED_TRACE(value);
    // Exact equality, so any digit lost in writing fails the round trip.
    EXPECT_EQ(JsonValue::parse(float_text(value)).get<double>(), value);
  }
}

// The plain range is written straight from the standard library's shortest digits; they must
// be the digits and places of our own shortest form, for every kind of value in the range.
TEST(JsonFloat, PlainRangeMatchesThePlacedShortestDigits) {
  // A fixed seed makes the 200000 draws the same on every run, so a failure can be reproduced.
  std::mt19937_64 random(20260715);
  for (int i = 0; i < 200000; ++i) {
    // Prices and quantities have few fraction digits and take a quicker way there; their
    // neighbours one step away do not.
    const double few_digits =
        static_cast<double>(random() % 10000000000000) / std::pow(10.0, random() % 10);
    const double values[] = {
        std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 110) - 105),
        static_cast<double>(random() % 100000000) / 100.0,
        static_cast<double>(random() % 1000000) * 1e-9,
        few_digits,
        std::nextafter(few_digits, 0.0),
        std::nextafter(few_digits, 1e300),
        static_cast<double>((random() % 1000) + 562949953420800) /
            std::pow(10.0, random() % 3),  // about 2^49
    };
    for (double magnitude : values) {
      // Both signs are checked, since the minus must not shift the digits or the point.
      for (double value : {magnitude, -magnitude}) {
        auto digits = shortest_digits(value);
        ASSERT_TRUE(digits.has_value());
        // Skips exactly the values whose point falls outside the plain range, the ones float_text
        // writes with an exponent.
        if (digits->point <= -5 || digits->point > 16) continue;
        // hexfloat prints the failing value's exact bits, which a decimal print could round away.
        ASSERT_EQ(float_text(value), plain_decimal(*digits)) << std::hexfloat << value;
      }
    }
  }
}

TEST(JsonString, EscapesAndUtf8) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/<>", "\"\x7f/<>\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88\""},
      // Bytes that are not UTF-8 become U+FFFD, one per bad stretch.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"end\xc3", "\"end\xef\xbf\xbd\""},
      {"\xe2\x82x", "\"\xef\xbf\xbdx\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // > U+10FFFF
      {"\x80\"", "\"\xef\xbf\xbd\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(string_text(c.text), c.expected);
  }
}

// Long texts are checked several bytes at a time: every byte that needs escaping is found at
// every place in such a stretch, next to the bytes that just do not.
TEST(JsonString, EachByteThatNeedsEscapingIsFoundWhereverItStands) {
  struct Case {
    std::string byte;
    std::string escaped;
  };
  // The unescaped cases sit next to escaped ones by byte value: ' ' follows the last control byte,
  // '!' and '#' flank '"', '[' and ']' flank '\\', and DEL follows the printable range.
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\n", "\\n"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"\x80", "\xef\xbf\xbd"},
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"[", "["},
      {"]", "]"},
      {"\x7f", "\x7f"},
  };
  const std::string filler = "abcdefghijklmnopqrst";
  for (const Case& c : cases) {
    // at runs from 0 to 20 inclusive, so the byte is tried before, inside and after the 20-byte
    // filler.
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      SCOPED_TRACE(testing::Message() << c.escaped << " at " << at);
      const std::string text = filler.substr(0, at) + c.byte + filler.substr(at);
      EXPECT_EQ(string_text(text),
                "\"" + filler.substr(0, at) + c.escaped + filler.substr(at) + "\"");
    }
  }
}

TEST(JsonWriter, PlacesCommasThroughNesting) {
  std::string out = "prefix:";
  // The writer appends to the string it is given, which is why "prefix:" survives at the front.
  JsonWriter writer(out);
  // A comma goes between siblings only, never after an opening bracket, including in empty nested
  // containers. An empty optional writes null, and the largest 64-bit unsigned value is written in
  // full.
  writer.begin_object()
      .member("a", 1)
      .key("b")
      .begin_array()
      .value(true)
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .null()
      .value("x")
      .end_array()
      .member("c", std::optional<double>{})
      .member("d", std::vector<std::int64_t>{-1, 2})
      .member("e", TextMap{{"k", "v"}})
      .member("f", std::uint64_t{18446744073709551615U})
      .end_object();
  EXPECT_EQ(out, R"(prefix:{"a":1,"b":[true,{},[],null,"x"],"c":null,"d":[-1,2],"e":{"k":"v"},)"
                 R"("f":18446744073709551615})");
}

TEST(JsonWriter, RawValuesKeepIntegersAndSortKeys) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Raw values are written with keys in byte order, so 'A' and 'Z' come before '_' and '_' before
  // 'a'. Integers stay integers, floats go through the float writer (1.50 becomes 1.5, 1.0 stays
  // 1.0, 1e16 becomes 1e+16), and -0.0 keeps its sign.
  const Case cases[] = {
      {R"({"b":1,"a":1.50})", R"({"a":1.5,"b":1})"},
      {R"({"Z":0,"a":0,"_":0,"A":0})", R"({"A":0,"Z":0,"_":0,"a":0})"},
      {R"([1e16,-0.0,10,-10,1.0,18446744073709551615])",
       R"([1e+16,-0.0,10,-10,1.0,18446744073709551615])"},
      {R"({"x":{"q":"\"\n","p":[null,true,{}]}})", R"({"x":{"p":[null,true,{}],"q":"\"\n"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out;
    JsonWriter(out).value(JsonValue::parse(c.input));
    EXPECT_EQ(out, c.expected);
  }
  // Keys in byte order also past ASCII; a value built in code with bad UTF-8 still writes.
  JsonValue built = {{"\xc3\xa9", 1}, {"z", std::string("\xff")}};
  std::string out;
  JsonWriter(out).value(built);
  // The key made of bytes c3 a9 sorts after "z" because 0xc3 is above every ASCII byte, and the
  // invalid \xff in the value becomes U+FFFD.
  EXPECT_EQ(out, "{\"z\":\"\xef\xbf\xbd\",\"\xc3\xa9\":1}");
  // compact_json sorts keys the same way but writes exponents without '+', as 1e16.
  EXPECT_EQ(compact_json(JsonValue::parse(R"({"b":[1e16],"a":2.0})")), R"({"a":2.0,"b":[1e16]})");
}

TEST(OrderJson, AbsentFieldsAreNullAndDxtradeOnlyFieldsNeverWritten) {
  const char* all_null =
      R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
      R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
      R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,)"
      R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
      R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"timeInForce":null})";
  EXPECT_EQ(to_json(Order{}), all_null);
  // Setting only instruments and the three time fields still yields the all-null text, so none of
  // them is ever written.
  const Order dxtrade_only{.instruments = JsonValue::parse(R"({"1":"AAPL"})"),
                           .created_time = 1,
                           .modified_time = 2,
                           .last_fill_time = 3};
  EXPECT_EQ(serialize(dxtrade_only), all_null);

  const Order order{
      .account = "ACC",
      .order_id = "123",
      .version = 4,
      .leg_count = 1,
      .order_type = "LIMIT",
      .status = "WORKING",
      .final_status = false,
      .side = "BUY",
      .tif = "DAY",
      .legs = std::vector<OrderLeg>{{.instrument = "AAPL",
                                     .position_effect = "OPENING",
                                     .price = 150.25,
                                     .quantity = 100}},
      .issue_time = "2024-01-02T14:30:00Z",
      .order_chain_id = "9",
      .quantity = 100,
      .limit_price = 150.25,
      .filled_quantity = 0,
      .remaining_quantity = std::nan(""),
      .time_in_force = "DAY",
  };
  // Quantities and prices are written as floats (100 becomes 100.0), while version and legCount
  // stay integers; the NaN remaining quantity writes null, and leg fields left unset write null
  // inside each leg.
  EXPECT_EQ(serialize(order),
            R"({"account":"ACC","orderId":"123","orderCode":null,"version":4,"clientOrderId":null,)"
            R"("actionCode":null,"legCount":1,"type":"LIMIT","instrument":null,"status":"WORKING",)"
            R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL",)"
            R"("positionEffect":"OPENING","price":150.25,"legRatio":null,"quantity":100.0,)"
            R"("filledQuantity":null,"remainingQuantity":null,"averagePrice":null}],)"
            R"("issueTime":"2024-01-02T14:30:00Z","transactionTime":null,"orderChainId":"9",)"
            R"("quantity":100.0,"limitPrice":150.25,"averagePrice":null,"filledQuantity":0.0,)"
            R"("remainingQuantity":null,"timeInForce":"DAY"})");

  const Order no_legs{.legs = std::vector<OrderLeg>{}};
  // An empty legs vector writes [], so an empty list stays distinct from an absent one, which
  // writes null.
  EXPECT_NE(to_json(no_legs).find(R"("legs":[],)"), std::string::npos);
}

TEST(RecordJson, NestedRecordsAndRawValues) {
  struct Case {
    std::string written;
    const char* expected;
  };
  // A default PositionKey writes an object of nulls rather than null. Raw take-profit values get
  // sorted keys and float text, while a raw integer stop loss stays 12. Fields that are not
  // optional, such as the short-locate id and quantity, write "" and 0 when unset, and the status
  // writes as an upper-case word. In the bad id, \xc3 followed by '(' becomes one U+FFFD with '('
  // kept, and the newline is escaped.
  const Case cases[] = {
      {to_json(Position{.quantity = -5, .symbol = "AAPL"}),
       R"({"uid":null,"accountId":null,"positionKey":null,"quantity":-5.0,"cost":null,)"
       R"("costBasis":null,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,)"
       R"("userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":"AAPL"})"},
      {to_json(Position{.position_key = PositionKey{},
                        .time = 1700000000000,
                        .take_profit = JsonValue::parse(R"({"b":2,"a":1.50})"),
                        .stop_loss = JsonValue::parse("12")}),
       R"({"uid":null,"accountId":null,"positionKey":{"instrumentId":null,"positionCode":null},)"
       R"("quantity":null,"cost":null,"costBasis":null,"openCost":null,"marginRate":null,)"
       R"("time":1700000000000,"modifiedTime":null,"userLogin":null,"takeProfit":{"a":1.5,"b":2},)"
       R"("stopLoss":12,"symbol":null})"},
      {to_json(Account{
           .id = "A1", .paper_money = true, .trade_asset_types = std::vector<std::string>{}}),
       R"({"id":"A1","accountCode":null,"paperMoney":true,"cashType":null,"tradeAssetTypes":[],)"
       R"("currency":null})"},
      {to_json(AccountMetrics{.equity = 1e16, .day_open_pl = std::nan("")}),
       R"({"availableFunds":null,"openPl":null,"equity":1e+16,"initialMargin":null,)"
       R"("maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,)"
       R"("stockBuyingPower":null,"settledFunds":null,"dayClosedPl":null,"dayNetPl":null,)"
       R"("dayOpenPl":null})"},
      {to_json(Instrument{.id = "1",
                          .instrument_type = "STOCK",
                          .precision = -2,
                          .additional_fields = TextMap{{"a", "x\"y"}}}),
       R"({"id":"1","symbol":null,"description":null,"type":"STOCK","subtype":null,)"
       R"("currency":null,"currencyPrecision":null,"precision":-2,"pipsSize":null,)"
       R"("quantityIncrement":null,"quantityPrecision":null,"priceIncrement":null,"lotSize":null,)"
       R"("multiplier":null,"open":null,"tradingHours":null,"additionalFields":{"a":"x\"y"}})"},
      {to_json(PriceQuote{.symbol = "AAPL", .bid = 0.0000015, .timestamp = -1}),
       R"({"symbol":"AAPL","bid":1.5e-6,"ask":null,"last":null,"timestamp":-1})"},
      {to_json(ShortLocateRequest{.id = "L1",
                                  .symbol = "GME",
                                  .requested_quantity = 100,
                                  .destination = "D",
                                  .status = ShortLocateStatus::Pending,
                                  .created_at = "2024-01-02T03:04:05Z"}),
       R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"D","status":"PENDING",)"
       R"("quote":null,"createdAt":"2024-01-02T03:04:05Z"})"},
      {to_json(ShortLocateRequest{.status = ShortLocateStatus::Quoted,
                                  .quote = ShortLocateQuote{.available_quantity = 50,
                                                            .rate_per_share = 0.05,
                                                            .total_cost = 2.5,
                                                            .expires_at = "2024-01-02T03:05:05Z"}}),
       R"({"id":"","symbol":"","requestedQuantity":0,"destination":"","status":"QUOTED",)"
       R"("quote":{"availableQuantity":50,"ratePerShare":0.05,"totalCost":2.5,)"
       R"("expiresAt":"2024-01-02T03:05:05Z"},"createdAt":""})"},
      {to_json(Account{.id = "bad\xc3(utf8\n"}),
       "{\"id\":\"bad\xef\xbf\xbd(utf8\\n\",\"accountCode\":null,\"paperMoney\":null,"
       "\"cashType\":null,\"tradeAssetTypes\":null,\"currency\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(AppStateJson, WritesItsTenKeysOnly) {
  // A fresh state writes empty lists, an empty prices object, null account and metrics, connected
  // false and status "Disconnected".
  EXPECT_EQ(to_json(new_app_state()),
            R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
            R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected",)"
            R"("short_locate_requests":[]})");

  AppState state = new_app_state();
  state.current_account = Account{.id = "A"};
  state.accounts = {Account{.id = "A"}};
  state.metrics = AccountMetrics{};
  state.orders = {Order{}};
  state.prices["MSFT"] = PriceQuote{.symbol = "MSFT", .last = 400};
  state.prices["AAPL"] = PriceQuote{.symbol = "AAPL"};
  state.connected = true;
  state.status = "Connected";
  // None of these reach the page.
  state.short_locate_destinations = {"DEST"};
  state.metrics_cache["A"] = AccountMetrics{.equity = 1};
  state.user_settings["k"] = "v";
  state.buffered_positions["B"] = {Position{}};
  state.buffered_orders["B"] = {Order{}};
  state.default_routes["A"]["STOCK"] = "ROUTE";

  const std::string account = to_json(Account{.id = "A"});
  // The expectation is assembled from each part's own to_json, so this checks how the state
  // composes its records, not each record's text again. AAPL is written before MSFT although MSFT
  // was set first.
  EXPECT_EQ(to_json(state),
            R"({"current_account":)" + account + R"(,"accounts":[)" + account + R"(],"metrics":)" +
                to_json(AccountMetrics{}) + R"(,"positions":[],"orders":[)" + to_json(Order{}) +
                R"(],"instruments":[],"prices":{"AAPL":)" + to_json(PriceQuote{.symbol = "AAPL"}) +
                R"(,"MSFT":)" + to_json(PriceQuote{.symbol = "MSFT", .last = 400}) +
                R"(},"connected":true,"status":"Connected","short_locate_requests":[]})");
}

}  // namespace
}  // namespace orvantix::core
