// Reading the stream's body records: key kinds, defaults, required keys and array forms.
#include "dxtrade/wire_records.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace orvantix::dxtrade {
namespace {

using core::JsonValue;

// Parses a literal into a JsonValue so each case can be written as JSON text.
JsonValue json(const char* text) { return JsonValue::parse(text); }

// The failure text of a read, or "" when it succeeds.
using ErrorOf = std::function<std::string(const JsonValue&)>;
// Adapts any reader whose result converts to bool and has error() into one signature. Success maps
// to "", so a case states pass or fail as a single expected string, and readers returning
// different record types fit in one table.
template <class Read>
ErrorOf error_of(Read read) {
  return [read](const JsonValue& value) {
    auto result = read(value);
    return result ? std::string() : result.error();
  };
}

// Pairs a reader with the record name that ends its type errors, for example "expected struct
// QuoteWire".
struct NamedReader {
  const char* name;
  ErrorOf error;
};

// One entry per reader. The name is both the lookup key in ArrayFormLengths and the exact suffix
// expected in type errors, so it must match the reader's own message text character for character.
const NamedReader kReaders[] = {
    {"struct AccountsBody", error_of(read_accounts_body)},
    {"struct DxTradeAccount", error_of(read_dxtrade_account)},
    {"struct AccountMetricsBody", error_of(read_account_metrics_body)},
    {"struct QuoteWire", error_of(read_quote_wire)},
    {"struct TradeWire", error_of(read_trade_wire)},
    {"struct SummaryWire", error_of(read_summary_wire)},
    {"struct ShortLocateDestinationsBody", error_of(read_short_locate_destinations_body)},
    {"struct ShortLocateOrderWire", error_of(read_short_locate_order_wire)},
    {"struct ShortLocateUpdateBody", error_of(read_short_locate_update_body)},
    {"struct DefaultRoutesBody", error_of(read_default_routes_body)},
    {"struct UserSettingsBody", error_of(read_user_settings_body)},
};

// Every reader refuses null, a string and a boolean with the same message form: the value's kind,
// its value quoted or in backticks where it has one, then "expected" and the record name.
TEST(WireRecords, ScalarsAreNoRecordOfAnyKind) {
  for (const auto& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    EXPECT_EQ(reader.error(json("null")),
              std::string("invalid type: null, expected ") + reader.name);
    EXPECT_EQ(reader.error(json(R"("x")")),
              std::string(R"(invalid type: string "x", expected )") + reader.name);
    EXPECT_EQ(reader.error(json("true")),
              std::string("invalid type: boolean `true`, expected ") + reader.name);
  }
}

// Records can also arrive as positional arrays. A record whose first key is required fails on []
// with the full field count ("with 1 element" is singular). One with no required first key reads
// [] as all keys absent. One element past the last field gives "invalid length N"; for QuoteWire,
// 6 elements fail, so it has 5 positions. An element is checked against its position's kind.
TEST(WireRecords, ArrayFormLengths) {
  struct Case {
    const char* name;
    const char* value;
    std::string error;
  };
  const Case cases[] = {
      // Five records need their first element.
      {"struct AccountsBody", "[]",
       "invalid length 0, expected struct AccountsBody with 2 elements"},
      {"struct DxTradeAccount", "[]",
       "invalid length 0, expected struct DxTradeAccount with 6 elements"},
      {"struct ShortLocateOrderWire", "[]",
       "invalid length 0, expected struct ShortLocateOrderWire with 15 elements"},
      {"struct DefaultRoutesBody", "[]",
       "invalid length 0, expected struct DefaultRoutesBody with 1 element"},
      {"struct UserSettingsBody", "[]",
       "invalid length 0, expected struct UserSettingsBody with 1 element"},
      // The others read from an empty array with every key absent.
      {"struct AccountMetricsBody", "[]", ""},
      {"struct QuoteWire", "[]", ""},
      {"struct TradeWire", "[]", ""},
      {"struct SummaryWire", "[]", ""},
      {"struct ShortLocateDestinationsBody", "[]", ""},
      {"struct ShortLocateUpdateBody", "[]", ""},
      {"struct AccountsBody", "[null]", ""},
      {"struct DxTradeAccount", "[null]", ""},
      {"struct ShortLocateOrderWire", "[1]", ""},
      {"struct UserSettingsBody", "[{}]", ""},
      // One element too many.
      {"struct QuoteWire", R"(["A",1,2,3,4,5])",
       "invalid length 6, expected fewer elements in array"},
      {"struct DefaultRoutesBody", "[{},{}]", "invalid length 2, expected fewer elements in array"},
      {"struct AccountsBody", "[null,[],1]", "invalid length 3, expected fewer elements in array"},
      // Elements are read by their key's kind.
      {"struct QuoteWire", R"([1])", "invalid type: integer `1`, expected a string"},
      {"struct ShortLocateOrderWire", R"([1,null])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // Names repeat across cases, so the trace carries both name and value to tell failures apart.
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.value);
    // Looks the reader up by its name. The ASSERT below catches a case whose name matches no
    // reader, which would otherwise dereference the end iterator.
    const auto* reader =
        std::find_if(std::begin(kReaders), std::end(kReaders),
                     [&](const NamedReader& r) { return std::string(r.name) == c.name; });
    ASSERT_NE(reader, std::end(kReaders));
    EXPECT_EQ(reader->error(json(c.value)), c.error);
  }
}

// Rules these cases pin down: an absent optional key reads. Null is accepted for some keys
// (currentAccount, id, rejectReason) and refused where a sequence, map or string is required. One
// bad element fails the whole body. Integers must be whole and fit i64; 9223372036854775808 is
// 2^63, one past the i64 maximum. A numeric string is never taken as a number, and a numeric id is
// refused where a string is expected.
TEST(WireRecords, KeyKindsAndAbsentValues) {
  struct Case {
    const char* what;
    ErrorOf read;
    const char* value;
    std::string error;
  };
  const Case cases[] = {
      {"accounts without availableAccounts", error_of(read_accounts_body), "{}", ""},
      {"availableAccounts null", error_of(read_accounts_body), R"({"availableAccounts":null})",
       "invalid type: null, expected a sequence"},
      {"an account without id fails the body", error_of(read_accounts_body),
       R"({"availableAccounts":[{"id":1},{"accountCode":"X"}]})", "missing field `id`"},
      {"null account in the list", error_of(read_accounts_body), R"({"availableAccounts":[null]})",
       "invalid type: null, expected struct DxTradeAccount"},
      {"currentAccount null", error_of(read_accounts_body), R"({"currentAccount":null})", ""},
      {"id null", error_of(read_dxtrade_account), R"({"id":null})", ""},
      {"paperMoney text", error_of(read_dxtrade_account), R"({"id":1,"paperMoney":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"tradeAssetTypes holding a number", error_of(read_dxtrade_account),
       R"({"id":1,"tradeAssetTypes":["STOCK",3]})", "invalid type: integer `3`, expected a string"},
      {"tradeAssetTypes an object", error_of(read_dxtrade_account),
       R"({"id":1,"tradeAssetTypes":{}})", "invalid type: map, expected a sequence"},
      {"allMetrics a string", error_of(read_account_metrics_body), R"({"allMetrics":"x"})",
       R"(invalid type: string "x", expected struct AccountMetrics)"},
      {"allMetrics figure a string", error_of(read_account_metrics_body),
       R"({"allMetrics":{"equity":"1"}})", R"(invalid type: string "1", expected f64)"},
      {"quote without symbol", error_of(read_quote_wire), R"({"bid":1})", ""},
      {"quote date with a fraction", error_of(read_quote_wire), R"({"symbol":"A","date":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"quote date past 64 bits", error_of(read_quote_wire), R"({"date":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"quote bid a string", error_of(read_quote_wire), R"({"bid":"1.5"})",
       R"(invalid type: string "1.5", expected f64)"},
      {"trade volume a fraction", error_of(read_trade_wire), R"({"symbol":"A","volume":10.5})",
       "invalid type: floating point `10.5`, expected i64"},
      {"summary dayHigh a string", error_of(read_summary_wire), R"({"dayHigh":"1"})",
       R"(invalid type: string "1", expected f64)"},
      {"destinations absent", error_of(read_short_locate_destinations_body), "{}", ""},
      {"destinations null", error_of(read_short_locate_destinations_body),
       R"({"destinationCodes":null})", "invalid type: null, expected a sequence"},
      {"locate order without orderId", error_of(read_short_locate_order_wire), R"({"symbol":"A"})",
       "missing field `orderId`"},
      {"locate order symbol null", error_of(read_short_locate_order_wire),
       R"({"orderId":1,"symbol":null})", "invalid type: null, expected a string"},
      {"locate order rejectReason null", error_of(read_short_locate_order_wire),
       R"({"orderId":1,"rejectReason":null})", ""},
      {"locate order orderId as text", error_of(read_short_locate_order_wire), R"({"orderId":"1"})",
       R"(invalid type: string "1", expected i64)"},
      {"locate update numeric id", error_of(read_short_locate_update_body), R"({"id":42})",
       "invalid type: integer `42`, expected a string"},
      {"locate update requestId", error_of(read_short_locate_update_body), R"({"requestId":"R1"})",
       ""},
      {"routes absent", error_of(read_default_routes_body), "{}", "missing field `defaultRoutes`"},
      {"routes null", error_of(read_default_routes_body), R"({"defaultRoutes":null})",
       "invalid type: null, expected a map"},
      {"routes of an account not a map", error_of(read_default_routes_body),
       R"({"defaultRoutes":{"D1":"X"}})", R"(invalid type: string "X", expected a map)"},
      {"route not text", error_of(read_default_routes_body),
       R"({"defaultRoutes":{"D1":{"STOCK":null}}})", "invalid type: null, expected a string"},
      {"settings absent", error_of(read_user_settings_body), "{}", "missing field `settings`"},
      {"settings null", error_of(read_user_settings_body), R"({"settings":null})",
       "invalid type: null, expected a map"},
      {"settings holding a number", error_of(read_user_settings_body),
       R"({"settings":{"a":"1","b":2}})", "invalid type: integer `2`, expected a string"},
  };
  // Each case parses its own value and is independent of the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(json(c.value)), c.error);
  }
}

// The account id keeps the form it arrived in: integer 12345 for the current account, string
// "12345" for the first listed one. The unknown key is dropped, and {"id": null} reads as a
// default DxTradeAccount. Keys missing from currentAccount stay at their defaults.
TEST(WireRecords, AccountsKeepEveryField) {
  auto body = read_accounts_body(json(R"({
      "currentAccount": {"id": 12345, "accountCode": "D12345", "paperMoney": true},
      "availableAccounts": [
        {"id": "12345", "accountCode": "D12345", "paperMoney": true, "cashType": "MARGIN",
         "tradeAssetTypes": ["STOCK", "OPTION"], "currency": "USD", "unknown": {"x": 1}},
        {"id": null}]})"));
  ASSERT_TRUE(body) << body.error();
  const DxTradeAccount current{.id = 12345, .account_code = "D12345", .paper_money = true};
  const DxTradeAccount first{.id = "12345",
                             .account_code = "D12345",
                             .paper_money = true,
                             .cash_type = "MARGIN",
                             .trade_asset_types = std::vector<std::string>{"STOCK", "OPTION"},
                             .currency = "USD"};
  EXPECT_EQ(*body, (AccountsBody{current, {first, DxTradeAccount{}}}));
}

// Only orderId is required, and a negative id is accepted. In the 15-element array form the values
// fill fields in declaration order. The expected value leaves the fields for the two 0 positions
// at their defaults, so the read values must equal those defaults.
TEST(WireRecords, LocateOrderDefaultsAndFullForm) {
  auto minimal = read_short_locate_order_wire(json(R"({"orderId": -3})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, ShortLocateOrderWire{.order_id = -3});

  auto full = read_short_locate_order_wire(
      json(R"([7, "1001", "D1001", 1700000000000, "LOCATE_OFFER_RECEIVED",
      "GME", 500, 300, 0, 0.02, 0, 6, "LOCATOR", 1700000600000, "none"])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (ShortLocateOrderWire{.order_id = 7,
                                         .account_id = "1001",
                                         .account_code = "D1001",
                                         .created_time = 1700000000000,
                                         .state = "LOCATE_OFFER_RECEIVED",
                                         .symbol = "GME",
                                         .requested_quantity = 500,
                                         .offer_quantity = 300,
                                         .offer_price = 0.02,
                                         .total_price = 6,
                                         .provider = "LOCATOR",
                                         .expires_in = 1700000600000,
                                         .reject_reason = "none"}));
}

// The expected inner entries list OPTION before STOCK, though the input has STOCK first, and the
// empty object for D2 is kept as an account with no routes. An empty settings object reads as an
// empty map.
TEST(WireRecords, RoutesAndSettings) {
  auto routes = read_default_routes_body(
      json(R"({"defaultRoutes": {"D1": {"STOCK": "ARCA", "OPTION": "CBOE"}, "D2": {}}})"));
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->default_routes,
            (core::event::RouteMap{{"D1", {{"OPTION", "CBOE"}, {"STOCK", "ARCA"}}}, {"D2", {}}}));

  auto settings = read_user_settings_body(json(R"({"settings": {}})"));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->settings.empty());
}

}  // namespace
}  // namespace orvantix::dxtrade
