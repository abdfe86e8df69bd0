// Exact diagnostic texts of scalars, JSON values, records and broker events.
#include "core/debug_text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/broker_event.hpp"

namespace orvantix::core {
namespace {

// actual is computed when the case list is built, so every debug_text call in a test runs before
// the first comparison.
struct TextCase {
  std::string actual;
  const char* expected;
};

// SCOPED_TRACE puts the expected text in any failure report, naming the failing case among many.
void expect_all(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(DebugText, Scalars) {
  // -9007199254740993 is -(2^53+1), which no double holds, so integers keep every digit. Optionals
  // print as Some(...) or None, and lists as [a, b], with [] when empty. TextMap entries print in
  // key order, a before b, whatever order they were given in.
  expect_all({
      {debug_text("plain"), R"("plain")"},
      {debug_text("quote \" backslash \\ newline \n tab \t nul " + std::string(1, '\0') +
                  " bell \x07"),
       R"("quote \" backslash \\ newline \n tab \t nul \0 bell \u{7}")"},
      {debug_text("gr\xc3\xbc\xc3\x9f"
                  "e"),
       "\"gr\xc3\xbc\xc3\x9f"
       "e\""},
      {debug_text(1.0), "1.0"},
      {debug_text(-2.5), "-2.5"},
      {debug_text(0.05), "0.05"},
      {debug_text(0.1 + 0.2), "0.30000000000000004"},
      {debug_text(0.0001), "0.0001"},
      {debug_text(0.00001), "1e-5"},
      {debug_text(1.5e-7), "1.5e-7"},
      {debug_text(123456789012345.6), "123456789012345.6"},
      {debug_text(1e16), "1e16"},
      {debug_text(-2.5e300), "-2.5e300"},
      {debug_text(0.0), "0.0"},
      {debug_text(-0.0), "-0.0"},
      {debug_text(std::nan("")), "NaN"},
      {debug_text(-std::numeric_limits<double>::infinity()), "-inf"},
      {debug_text(std::int64_t{-9007199254740993}), "-9007199254740993"},
      {debug_text(std::int32_t{7}), "7"},
      {debug_text(true), "true"},
      {debug_text(std::optional<bool>(false)), "Some(false)"},
      {debug_text(std::optional<std::string>()), "None"},
      {debug_text(std::vector<std::string>{"a", "b"}), R"(["a", "b"])"},
      {debug_text(std::vector<std::string>{}), "[]"},
      {debug_text(TextMap{{"b", "2"}, {"a", "1"}}), R"({"a": "1", "b": "2"})"},
      {debug_text(std::optional<TextMap>(TextMap{})), "Some({})"},
      {debug_text(std::optional<std::vector<std::string>>({"x"})), R"(Some(["x"]))"},
  });
}

// Each JSON value is wrapped in the name of its kind. Numbers keep whether they were integer or
// floating: 2.0 prints Number(2.0) but -3 prints Number(-3), and the largest unsigned 64-bit value
// prints whole. Object keys come out sorted, a before b, though b was parsed first. Empty
// containers still print a space before their brackets.
TEST(DebugText, JsonValuesShowTheirKind) {
  expect_all({
      {debug_text(JsonValue()), "Null"},
      {debug_text(JsonValue(true)), "Bool(true)"},
      {debug_text(JsonValue(-3)), "Number(-3)"},
      {debug_text(JsonValue(18446744073709551615u)), "Number(18446744073709551615)"},
      {debug_text(JsonValue(1.5)), "Number(1.5)"},
      {debug_text(JsonValue(2.0)), "Number(2.0)"},
      {debug_text(JsonValue("x\"y")), R"(String("x\"y"))"},
      {debug_text(JsonValue::array()), "Array []"},
      {debug_text(JsonValue::object()), "Object {}"},
      {debug_text(JsonValue::parse(R"({"b": [1, "a", null], "a": {"c": false}})")),
       R"(Object {"a": Object {"c": Bool(false)}, "b": Array [Number(1), String("a"), Null]})"},
  });
}

// Every field is listed in declaration order, set or not: unset optional fields show None and set
// ones Some(...). Fields that are not optional, such as Account's id or ShortLocateRequest's
// symbol, print bare. A whole number given to a double field prints as a double, so equity 1000
// gives Some(1000.0). An empty string counts as present and prints Some(""). Nested records and
// JSON keep their own forms, and an enum prints its name.
TEST(DebugText, RecordsListEveryFieldInOrderWithAbsentAndPresentValues) {
  expect_all({
      {debug_text(Account{.id = "A1",
                          .paper_money = true,
                          .trade_asset_types = std::vector<std::string>{"STOCK"},
                          .currency = "USD"}),
       R"(Account { id: "A1", account_code: None, paper_money: Some(true), cash_type: None, )"
       R"(trade_asset_types: Some(["STOCK"]), currency: Some("USD") })"},
      {debug_text(AccountMetrics{.equity = 1000, .stock_buying_power = 2500.5}),
       "AccountMetrics { available_funds: None, open_pl: None, equity: Some(1000.0), "
       "initial_margin: None, "
       "maintenance_margin: None, net_liquidation: None, cash_without_loan: None, "
       "stock_buying_power: "
       "Some(2500.5), settled_funds: None, day_closed_pl: None, day_net_pl: None, day_open_pl: "
       "None }"},
      {debug_text(Position{.uid = "P1",
                           .position_key = PositionKey{.instrument_id = "42"},
                           .quantity = -10,
                           .time = 1700000000000,
                           .take_profit = JsonValue::parse(R"({"price": 12.5})"),
                           .symbol = ""}),
       R"(Position { uid: Some("P1"), account_id: None, position_key: Some(PositionKey { instrument_id: )"
       R"(Some("42"), position_code: None }), quantity: Some(-10.0), cost: None, cost_basis: None, )"
       R"(open_cost: None, margin_rate: None, time: Some(1700000000000), modified_time: None, )"
       R"(user_login: None, take_profit: Some(Object {"price": Number(12.5)}), stop_loss: None, )"
       R"(symbol: Some("") })"},
      {debug_text(Order{
           .order_id = "12345",
           .version = 3,
           .order_type = "LIMIT",
           .legs = std::vector<OrderLeg>{{.instrument = "AAPL", .position_effect = "OPENING"}},
           .limit_price = 101.25,
           .instruments = JsonValue::array(),
           .last_fill_time = 5}),
       R"(Order { account: None, order_id: Some("12345"), order_code: None, version: Some(3), )"
       R"(client_order_id: None, action_code: None, leg_count: None, order_type: Some("LIMIT"), )"
       R"(instrument: None, status: None, final_status: None, side: None, tif: None, legs: )"
       R"(Some([OrderLeg { instrument: Some("AAPL"), position_effect: Some("OPENING"), price: None, )"
       R"(leg_ratio: None, quantity: None, filled_quantity: None, remaining_quantity: None, )"
       R"(average_price: None }]), issue_time: None, transaction_time: None, order_chain_id: None, )"
       R"(quantity: None, limit_price: Some(101.25), average_price: None, filled_quantity: None, )"
       R"(remaining_quantity: None, time_in_force: None, instruments: Some(Array []), created_time: None, )"
       R"(modified_time: None, last_fill_time: Some(5) })"},
      {debug_text(Instrument{.symbol = "AAPL",
                             .precision = 2,
                             .open = false,
                             .additional_fields = TextMap{{"EASY_TO_BORROW", "true"}}}),
       R"(Instrument { id: None, symbol: Some("AAPL"), description: None, instrument_type: None, )"
       R"(subtype: None, currency: None, currency_precision: None, precision: Some(2), pips_size: None, )"
       R"(quantity_increment: None, quantity_precision: None, price_increment: None, lot_size: None, )"
       R"(multiplier: None, open: Some(false), trading_hours: None, additional_fields: )"
       R"(Some({"EASY_TO_BORROW": "true"}) })"},
      {debug_text(PriceQuote{.symbol = "MSFT", .last = 410.0, .timestamp = 17}),
       R"(PriceQuote { symbol: "MSFT", bid: None, ask: None, last: Some(410.0), timestamp: Some(17) })"},
      {debug_text(
           ShortLocateRequest{.id = "L1",
                              .symbol = "GME",
                              .requested_quantity = 100,
                              .destination = "LOC",
                              .status = ShortLocateStatus::Quoted,
                              .quote = ShortLocateQuote{100, 0.01, 1.0, "2024-01-02T03:04:05Z"},
                              .created_at = "2024-01-02T03:00:00Z"}),
       R"(ShortLocateRequest { id: "L1", symbol: "GME", requested_quantity: 100, destination: "LOC", )"
       R"(status: Quoted, quote: Some(ShortLocateQuote { available_quantity: 100, rate_per_share: 0.01, )"
       R"(total_cost: 1.0, expires_at: "2024-01-02T03:04:05Z" }), created_at: "2024-01-02T03:00:00Z" })"},
      {debug_text(DxTradeSuggest{.name = "AAPL", .suggestion_type = "STOCK"}),
       R"(DxTradeSuggest { id: None, name: Some("AAPL"), description: None, suggestion_type: Some("STOCK") })"},
  });
}

// None marks a field never set. Some([]) and a default PositionKey with every field None show that
// a present but empty value is not folded into None.
TEST(DebugText, AbsentListAndEmptyListDiffer) {
  EXPECT_NE(debug_text(Order{}).find("legs: None,"), std::string::npos);
  EXPECT_NE(debug_text(Order{.legs = std::vector<OrderLeg>{}}).find("legs: Some([]),"),
            std::string::npos);
  EXPECT_NE(
      debug_text(Position{.position_key = PositionKey{}})
          .find("position_key: Some(PositionKey { instrument_id: None, position_code: None })"),
      std::string::npos);
}

// A settings record keeps its password out of every line by not naming that field.
struct Login {
  std::string user;
  // Held by the record but never handed to DebugStruct below, so it cannot reach the text.
  std::string password;
};
// debug_text(Login{...}) below yields exactly what this overload writes, so a type gets its
// diagnostic text from a debug_append(std::string&, const T&) of its own.
void debug_append(std::string& out, const Login& login) {
  // field appends one "name: value" with the value in its own debug form; finish closes the
  // braces.
  DebugStruct(out, "Login").field("user", login.user).finish();
}

TEST(DebugText, RecordCanLeaveAFieldOut) {
  // The result holds only the user field; the password never appears.
  std::string text = debug_text(Login{"trader", "hunter2"});
  EXPECT_EQ(text, R"(Login { user: "trader" })");
  std::string none;
  // With no fields, finish writes the bare name and no braces, the same form Heartbeat takes
  // below.
  DebugStruct(none, "Empty").finish();
  EXPECT_EQ(none, "Empty");
}

// debug_arg lets fmt write a value in its debug form. An optional double prints Some(1.5) and an
// empty optional string prints None, as debug_text would.
TEST(DebugText, DebugArgFormatsOnlyWhenWritten) {
  EXPECT_EQ(fmt::format("[x] a={} b={}", debug_arg(std::optional<double>(1.5)),
                        debug_arg(std::optional<std::string>())),
            "[x] a=Some(1.5) b=None");
}

// Variants print in three shapes. Those with named members print as Name { member: value }, those
// with one payload as Name(payload), and Heartbeat, with neither, as its bare name. A list member
// that is not optional, such as available_accounts, prints [] rather than None.
TEST(BrokerEventText, EveryVariant) {
  // status and quote are not set here, so the text below shows their defaults: Pending and None.
  ShortLocateRequest request{.id = "L1",
                             .symbol = "GME",
                             .requested_quantity = 5,
                             .destination = "D",
                             .created_at = "2024-01-02T03:00:00Z"};
  // The Positions case compares only its first 55 characters, through the start of the first
  // Position, since the full Position text is checked in the records test.
  expect_all({
      {debug_text(BrokerEvent{event::Accounts{}}),
       "Accounts { current_account: None, available_accounts: [] }"},
      {debug_text(BrokerEvent{event::Accounts{Account{.id = "A"}, {Account{.id = "A"}}}}),
       R"(Accounts { current_account: Some(Account { id: "A", account_code: None, paper_money: None, )"
       R"(cash_type: None, trade_asset_types: None, currency: None }), available_accounts: [Account { )"
       R"(id: "A", account_code: None, paper_money: None, cash_type: None, trade_asset_types: None, )"
       R"(currency: None }] })"},
      {debug_text(BrokerEvent{event::AccountSwitched{"A\"2"}}),
       R"(AccountSwitched { account_id: "A\"2" })"},
      {debug_text(BrokerEvent{event::AccountMetrics{"A", {.day_net_pl = -1.25}}}),
       "AccountMetrics { account_id: \"A\", metrics: AccountMetrics { available_funds: None, "
       "open_pl: None, "
       "equity: None, initial_margin: None, maintenance_margin: None, net_liquidation: None, "
       "cash_without_loan: None, stock_buying_power: None, settled_funds: None, day_closed_pl: "
       "None, "
       "day_net_pl: Some(-1.25), day_open_pl: None } }"},
      {debug_text(BrokerEvent{event::Orders{"", {}}}), R"(Orders { account_id: "", orders: [] })"},
      {debug_text(BrokerEvent{event::Positions{"A", {Position{.uid = "P"}}}}).substr(0, 55),
       R"(Positions { account_id: "A", positions: [Position { uid)"},
      {debug_text(BrokerEvent{event::Instruments{}}), "Instruments([])"},
      {debug_text(BrokerEvent{event::PriceUpdate{{.symbol = "X", .bid = 1.5}}}),
       R"(PriceUpdate(PriceQuote { symbol: "X", bid: Some(1.5), ask: None, last: None, timestamp: None }))"},
      {debug_text(BrokerEvent{event::ShortLocateDestinations{{"LOC", "ALT"}}}),
       R"(ShortLocateDestinations(["LOC", "ALT"]))"},
      {debug_text(BrokerEvent{event::ShortLocateUpdate{request}}),
       R"(ShortLocateUpdate(ShortLocateRequest { id: "L1", symbol: "GME", requested_quantity: 5, )"
       R"(destination: "D", status: Pending, quote: None, created_at: "2024-01-02T03:00:00Z" }))"},
      {debug_text(BrokerEvent{event::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}}}}),
       R"(DefaultRoutes({"A": {"STOCK": "R1"}}))"},
      {debug_text(BrokerEvent{event::UserSettings{{{"k", "v"}}}}), R"(UserSettings({"k": "v"}))"},
      {debug_text(BrokerEvent{event::Heartbeat{}}), "Heartbeat"},
  });
}

}  // namespace
}  // namespace orvantix::core
