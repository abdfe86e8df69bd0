// Decoding envelopes into messages: every type's minimal and full body, failures, debug lines.
#include "dxtrade/messages.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/json_value_text.hpp"
#include "tests/dxtrade/debug_lines.hpp"

namespace orvantix::dxtrade {
namespace {

using core::JsonValue;
using core::ShortLocateStatus;
using testing_support::debug_lines_of;

// This file runs in the debug program (debug_lines_on.cpp), with the debug lines on.

JsonValue json(const char* text) { return JsonValue::parse(text); }

// Pairs a decoded message with the debug lines printed while it was decoded.
struct Decoded {
  WsMessage message;
  std::vector<std::string> lines;
};

Decoded decode(const std::string& type, const char* account_id, const char* body) {
  // Starts from an empty Unhandled so that the message holds a value before the lambda assigns the
  // real result.
  Decoded out{msg::Unhandled{}, {}};
  out.lines =
      debug_lines_of([&] { out.message = decode_ws_message(type, json(account_id), json(body)); });
  return out;
}

// Each table row holds the envelope type, the account id and body as JSON text, the message
// expected, and the exact debug lines in order.
struct MessageCase {
  const char* what;
  std::string type;
  const char* account_id;
  const char* body;
  WsMessage expected;
  std::vector<std::string> lines;
};

void check_messages(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode(c.type, c.account_id, c.body);
    // Messages compare as whole values, so every field must match, including any JSON kept inside
    // them.
    EXPECT_EQ(decoded.message, c.expected);
    EXPECT_EQ(decoded.lines, c.lines);
  }
}

// Every rejected or unknown body becomes this message: the type as received, with the body kept
// whole.
msg::Unhandled unhandled(std::string type, const char* body) {
  return {std::move(type), json(body)};
}

TEST(DecodeWsMessage, TypesAreComparedWholeAndInOrder) {
  const std::vector<std::string_view> expected = {"ACCOUNTS",
                                                  "ACCOUNT_SWITCHED",
                                                  "ACCOUNT_METRICS",
                                                  "ORDERS",
                                                  "POSITIONS",
                                                  "QUOTE",
                                                  "TRADE",
                                                  "SUMMARY",
                                                  "SHORT_LOCATE_DESTINATIONS",
                                                  "SHORT_LOCATE_ORDER",
                                                  "SHORT_LOCATE_UPDATE",
                                                  "SHORT_LOCATE_QUOTE",
                                                  "SHORT_LOCATE_STATUS",
                                                  "SHORT_LOCATE_REQUEST",
                                                  "INSTRUMENTS",
                                                  "RURO_DEFAULT_BROKERAGE_ROUTING",
                                                  "USER_SETTINGS"};
  // These are the types the decoder knows, in the order ws_message_types lists them.
  EXPECT_EQ(std::vector<std::string_view>(ws_message_types().begin(), ws_message_types().end()),
            expected);
  // Type matching is exact and case-sensitive. A lower-case or padded name, an unknown name and an
  // empty one all fall to Unhandled with no debug line.
  check_messages({
      {"lower case", "accounts", "null", "{}", unhandled("accounts", "{}"), {}},
      {"trailing space", "ORDERS ", "null", "[]", unhandled("ORDERS ", "[]"), {}},
      {"unknown type keeps its body",
       "HEARTBEAT",
       "1",
       R"({"a":[1,2]})",
       unhandled("HEARTBEAT", R"({"a":[1,2]})"),
       {}},
      {"empty type", "", "null", "null", unhandled("", "null"), {}},
  });
}

TEST(DecodeWsMessage, Accounts) {
  const DxTradeAccount current{.id = 12345, .account_code = "D12345"};
  // Both lists are optional in the body, and the envelope's account id plays no part. An id may be
  // a number or a string. A null list, or an account without an id, rejects the whole body with a
  // debug line naming the failure.
  check_messages({
      {"minimal", "ACCOUNTS", "null", "{}", msg::Accounts{}, {}},
      {"full",
       "ACCOUNTS",
       R"("ignored")",
       R"({"currentAccount":{"id":12345,"accountCode":"D12345"},"availableAccounts":[{"id":12345,"accountCode":"D12345"},{"id":"777"}]})",
       msg::Accounts{current, {current, DxTradeAccount{.id = "777"}}},
       {}},
      {"null list",
       "ACCOUNTS",
       "null",
       R"({"availableAccounts":null})",
       unhandled("ACCOUNTS", R"({"availableAccounts":null})"),
       {"[ws] Failed to parse ACCOUNTS body: invalid type: null, expected a sequence"}},
      {"account without id",
       "ACCOUNTS",
       "null",
       R"({"availableAccounts":[{"accountCode":"X"}]})",
       unhandled("ACCOUNTS", R"({"availableAccounts":[{"accountCode":"X"}]})"),
       {"[ws] Failed to parse ACCOUNTS body: missing field `id`"}},
  });
}

TEST(DecodeWsMessage, AccountSwitchedReadsTheIdLikeEveryOtherId) {
  // The id is taken only from the body's accountId, as text, from either a string or a number. A
  // null id, a missing id or a body that is not an object never fails: each yields an empty id and
  // the same ACCOUNT_SWITCHED line.
  check_messages({
      {"text id",
       "ACCOUNT_SWITCHED",
       "null",
       R"({"accountId":"12345"})",
       msg::AccountSwitched{"12345"},
       {"[ws] ACCOUNT_SWITCHED to 12345"}},
      {"numeric id",
       "ACCOUNT_SWITCHED",
       "null",
       R"({"accountId":12345})",
       msg::AccountSwitched{"12345"},
       {"[ws] ACCOUNT_SWITCHED to 12345"}},
      {"envelope id is not used",
       "ACCOUNT_SWITCHED",
       R"("999")",
       R"({"accountId":"12345"})",
       msg::AccountSwitched{"12345"},
       {"[ws] ACCOUNT_SWITCHED to 12345"}},
      {"null id",
       "ACCOUNT_SWITCHED",
       "null",
       R"({"accountId":null})",
       msg::AccountSwitched{""},
       {"[ws] ACCOUNT_SWITCHED to "}},
      {"no id",
       "ACCOUNT_SWITCHED",
       "null",
       "{}",
       msg::AccountSwitched{""},
       {"[ws] ACCOUNT_SWITCHED to "}},
      {"body not an object",
       "ACCOUNT_SWITCHED",
       "null",
       R"(["12345"])",
       msg::AccountSwitched{""},
       {"[ws] ACCOUNT_SWITCHED to "}},
  });
}

TEST(DecodeWsMessage, AccountMetrics) {
  // The account id comes from the envelope, with a null envelope id giving "". Unknown metric keys
  // are ignored, and an empty metrics object gives default figures. A null or missing allMetrics
  // becomes Unhandled without a debug line, while a wrong type becomes Unhandled with one.
  check_messages({
      {"full",
       "ACCOUNT_METRICS",
       "12345",
       R"({"allMetrics":{"equity":25000.5,"availableFunds":10000,"openPl":-12.25,"unknown":"x"}})",
       msg::AccountMetrics{"12345",
                           {.available_funds = 10000, .open_pl = -12.25, .equity = 25000.5}},
       {}},
      {"minimal figures",
       "ACCOUNT_METRICS",
       "null",
       R"({"allMetrics":{}})",
       msg::AccountMetrics{"", {}},
       {}},
      {"null metrics",
       "ACCOUNT_METRICS",
       "1",
       R"({"allMetrics":null})",
       unhandled("ACCOUNT_METRICS", R"({"allMetrics":null})"),
       {}},
      {"no metrics", "ACCOUNT_METRICS", "1", "{}", unhandled("ACCOUNT_METRICS", "{}"), {}},
      {"metrics a string",
       "ACCOUNT_METRICS",
       "1",
       R"({"allMetrics":"x"})",
       unhandled("ACCOUNT_METRICS", R"({"allMetrics":"x"})"),
       {R"([ws] Failed to parse ACCOUNT_METRICS body: invalid type: string "x", expected struct AccountMetrics)"}},
  });
}

TEST(DecodeWsMessage, OrdersAndPositions) {
  // The fields the body leaves out are filled by complete_order. The account comes from the
  // envelope, the instrument from the instruments key, and the side SELL from the negative
  // quantity. orderId 101 becomes the text "101".
  const core::Order sell{.account = "D1",
                         .order_id = "101",
                         .instrument = "AAPL",
                         .side = "SELL",
                         .order_chain_id = "55",
                         .quantity = -5,
                         .limit_price = 190.25,
                         .instruments = json(R"({"AAPL":{"id":1}})")};
  // The numeric instrumentId 42 in the body is expected back as the text "42".
  const core::Position position{
      .account_id = "D1",
      .position_key = core::PositionKey{.instrument_id = "42", .position_code = "P1"},
      .quantity = 10,
      .symbol = "AAPL"};
  // ORDERS and POSITIONS print the raw body first, with object keys sorted, before any failure
  // line. A single element of the wrong type rejects the whole list. A null envelope id leaves the
  // orders' account empty.
  check_messages({
      {"orders",
       "ORDERS",
       "\"D1\"",
       R"([{"orderId":101,"orderChainId":"55","quantity":-5,"limitPrice":190.25,"instruments":{"AAPL":{"id":1}}}])",
       msg::Orders{"D1", {sell}},
       {R"([ws] ORDERS raw body: [{"instruments":{"AAPL":{"id":1}},"limitPrice":190.25,"orderChainId":"55","orderId":101,"quantity":-5}])"}},
      {"empty order list", "ORDERS", "7", "[]", msg::Orders{"7", {}}, {"[ws] ORDERS raw body: []"}},
      {"orders without account id keep none",
       "ORDERS",
       "null",
       R"([{"orderId":"9"}])",
       msg::Orders{"", {core::Order{.order_id = "9"}}},
       {R"([ws] ORDERS raw body: [{"orderId":"9"}])"}},
      {"orders as an object",
       "ORDERS",
       "1",
       R"({"orderId":1})",
       unhandled("ORDERS", R"({"orderId":1})"),
       {R"([ws] ORDERS raw body: {"orderId":1})",
        "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence"}},
      {"one bad order loses them all",
       "ORDERS",
       "1",
       R"([{},{},null])",
       unhandled("ORDERS", "[{},{},null]"),
       {"[ws] ORDERS raw body: [{},{},null]",
        "[ws] Failed to parse ORDERS body: invalid type: null, expected struct Order"}},
      {"positions",
       "POSITIONS",
       "\"D1\"",
       R"([{"accountId":"D1","positionKey":{"instrumentId":42,"positionCode":"P1"},"quantity":10,"symbol":"AAPL"}])",
       msg::Positions{"D1", {position}},
       {R"([ws] POSITIONS raw body: [{"accountId":"D1","positionKey":{"instrumentId":42,"positionCode":"P1"},"quantity":10,"symbol":"AAPL"}])"}},
      {"empty position list",
       "POSITIONS",
       "null",
       "[]",
       msg::Positions{"", {}},
       {"[ws] POSITIONS raw body: []"}},
      {"position quantity as text",
       "POSITIONS",
       "1",
       R"([{"quantity":"10"}])",
       unhandled("POSITIONS", R"([{"quantity":"10"}])"),
       {R"([ws] POSITIONS raw body: [{"quantity":"10"}])",
        R"([ws] Failed to parse POSITIONS body: invalid type: string "10", expected f64)"}},
  });
}

TEST(DecodeWsMessage, Prices) {
  // Quote elements without a symbol are dropped, but a symbol alone is kept with default prices.
  // markPrice is read as the last price, and date as the timestamp, which must be a whole number.
  // Trades read time as their timestamp and keep no bid, ask or volume, though a fractional volume
  // still fails the whole body. Summaries are type-checked but yield nothing.
  check_messages({
      {"quotes drop elements without a symbol",
       "QUOTE",
       "null",
       R"([{"bid":1},{"symbol":"AAPL","bid":189.5,"ask":189.52,"markPrice":101.5,"date":1700000000123},{"symbol":"MSFT"}])",
       msg::Quotes{{{.symbol = "AAPL",
                     .bid = 189.5,
                     .ask = 189.52,
                     .last = 101.5,
                     .timestamp = 1700000000123},
                    {.symbol = "MSFT"}}},
       {}},
      {"empty quotes", "QUOTE", "null", "[]", msg::Quotes{}, {}},
      {"quote date with a fraction",
       "QUOTE",
       "null",
       R"([{"symbol":"A","date":1.5}])",
       unhandled("QUOTE", R"([{"symbol":"A","date":1.5}])"),
       {"[ws] Failed to parse QUOTE body: invalid type: floating point `1.5`, expected i64"}},
      {"quotes as an object",
       "QUOTE",
       "null",
       R"({"symbol":"A"})",
       unhandled("QUOTE", R"({"symbol":"A"})"),
       {"[ws] Failed to parse QUOTE body: invalid type: map, expected a sequence"}},
      {"trades carry no bid or ask",
       "TRADE",
       "null",
       R"([{"symbol":"AAPL","last":189.51,"volume":100,"quantity":5,"time":1700000000456,"lastDirection":1},{"last":1}])",
       msg::Trades{{{.symbol = "AAPL", .last = 189.51, .timestamp = 1700000000456}}},
       {}},
      {"trade volume a fraction",
       "TRADE",
       "null",
       R"([{"symbol":"A","volume":0.5}])",
       unhandled("TRADE", R"([{"symbol":"A","volume":0.5}])"),
       {"[ws] Failed to parse TRADE body: invalid type: floating point `0.5`, expected i64"}},
      {"summaries give nothing",
       "SUMMARY",
       "null",
       R"([{"symbol":"AAPL","dayHigh":191,"dayLow":188.5,"dayOpen":189,"dayClosePrice":190,"prevDayClose":188,"openInterest":0,"quantity":1000}])",
       msg::Summaries{},
       {}},
      {"summary dayHigh as text",
       "SUMMARY",
       "null",
       R"([{"dayHigh":"191"}])",
       unhandled("SUMMARY", R"([{"dayHigh":"191"}])"),
       {R"([ws] Failed to parse SUMMARY body: invalid type: string "191", expected f64)"}},
  });
}

TEST(DecodeWsMessage, InstrumentsRoutesSettingsAndDestinations) {
  // The numeric id 1001 becomes text. Precision must fit a signed 32-bit integer, so 4294967296
  // fails the whole body.
  const core::Instrument aapl{.id = "1001",
                              .symbol = "AAPL",
                              .precision = 2,
                              .additional_fields = core::TextMap{{"borrow", "ETB"}}};
  // Routes and settings print a debug line on success. A missing defaultRoutes fails the body,
  // while a missing destinationCodes gives an empty list. Every setting value and every
  // destination code must be a string.
  check_messages({
      {"instruments",
       "INSTRUMENTS",
       "null",
       R"([{"id":1001,"symbol":"AAPL","precision":2,"additionalFields":{"borrow":"ETB"}}])",
       msg::Instruments{{aapl}},
       {}},
      {"instrument precision too large",
       "INSTRUMENTS",
       "null",
       R"([{"precision":4294967296}])",
       unhandled("INSTRUMENTS", R"([{"precision":4294967296}])"),
       {"[ws] Failed to parse INSTRUMENTS body: invalid value: integer `4294967296`, expected "
        "i32"}},
      {"routes",
       "RURO_DEFAULT_BROKERAGE_ROUTING",
       "null",
       R"({"defaultRoutes":{"D1":{"STOCK":"ARCA"}}})",
       msg::DefaultRoutes{{{"D1", {{"STOCK", "ARCA"}}}}},
       {R"([ws] DEFAULT_ROUTES: {"D1": {"STOCK": "ARCA"}})"}},
      {"routes missing",
       "RURO_DEFAULT_BROKERAGE_ROUTING",
       "null",
       "{}",
       unhandled("RURO_DEFAULT_BROKERAGE_ROUTING", "{}"),
       {"[ws] Failed to parse RURO_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`"}},
      {"settings",
       "USER_SETTINGS",
       "null",
       R"({"settings":{"theme":"dark","layout":"2"}})",
       msg::UserSettings{{{"layout", "2"}, {"theme", "dark"}}},
       {"[ws] USER_SETTINGS: 2 keys"}},
      {"empty settings",
       "USER_SETTINGS",
       "null",
       R"({"settings":{}})",
       msg::UserSettings{},
       {"[ws] USER_SETTINGS: 0 keys"}},
      {"setting a number",
       "USER_SETTINGS",
       "null",
       R"({"settings":{"n":1}})",
       unhandled("USER_SETTINGS", R"({"settings":{"n":1}})"),
       {"[ws] Failed to parse USER_SETTINGS: invalid type: integer `1`, expected a string"}},
      {"destinations",
       "SHORT_LOCATE_DESTINATIONS",
       "null",
       R"({"destinationCodes":["LOCA","LOCB"]})",
       msg::ShortLocateDestinations{{"LOCA", "LOCB"}},
       {}},
      {"no destinations",
       "SHORT_LOCATE_DESTINATIONS",
       "null",
       "{}",
       msg::ShortLocateDestinations{},
       {}},
      {"destination a number",
       "SHORT_LOCATE_DESTINATIONS",
       "null",
       R"({"destinationCodes":[1]})",
       unhandled("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":[1]})"),
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: integer `1`, expected "
        "a string"}},
  });
}

TEST(DecodeWsMessage, LocateOrders) {
  // Order states map to statuses through locate_order_status. The ids 7 and -8 become text, and
  // createdTime 1700000000000 formats as 2023-11-14T22:13:20Z.
  const char* offered =
      R"([{"orderId":7,"createdTime":1700000000000,"state":"LOCATE_OFFER_RECEIVED","symbol":"GME","requestedQuantity":500,"offerQuantity":300,"offerPrice":0.02,"totalPrice":6,"provider":"LOCA","expiresIn":86400000},)"
      R"({"orderId":-8,"createdTime":1,"state":"LOCATE_FILLED","offerQuantity":0,"offerPrice":0.5}])";
  // The raw body line shows the body in the same compact form compact_json_text gives. An
  // expiresIn of 0 leaves the offer's expiry text empty. An element without orderId rejects the
  // whole list.
  check_messages({
      {"two orders in list order",
       "SHORT_LOCATE_ORDER",
       "null",
       offered,
       msg::ShortLocateOrders{{
           {.id = "7",
            .symbol = "GME",
            .requested_quantity = 500,
            .destination = "LOCA",
            .status = ShortLocateStatus::Quoted,
            .quote = core::ShortLocateQuote{300, 0.02, 6.0, "1970-01-02T00:00:00Z"},
            .created_at = "2023-11-14T22:13:20Z"},
           {.id = "-8",
            .status = ShortLocateStatus::Accepted,
            .created_at = "1970-01-01T00:00:00Z"},
       }},
       {std::string("[ws] SHORT_LOCATE_ORDER raw body: ") + compact_json_text(json(offered))}},
      {"offer without expiry",
       "SHORT_LOCATE_ORDER",
       "null",
       R"([{"orderId":1,"createdTime":5000,"offerQuantity":300,"offerPrice":0.02,"totalPrice":6,"expiresIn":0}])",
       msg::ShortLocateOrders{{{.id = "1",
                                .quote = core::ShortLocateQuote{300, 0.02, 6.0, ""},
                                .created_at = "1970-01-01T00:00:05Z"}}},
       {R"([ws] SHORT_LOCATE_ORDER raw body: [{"createdTime":5000,"expiresIn":0,"offerPrice":0.02,"offerQuantity":300,"orderId":1,"totalPrice":6}])"}},
      {"empty list",
       "SHORT_LOCATE_ORDER",
       "null",
       "[]",
       msg::ShortLocateOrders{},
       {"[ws] SHORT_LOCATE_ORDER raw body: []"}},
      {"order without orderId",
       "SHORT_LOCATE_ORDER",
       "null",
       R"([{"symbol":"GME"}])",
       unhandled("SHORT_LOCATE_ORDER", R"([{"symbol":"GME"}])"),
       {R"([ws] SHORT_LOCATE_ORDER raw body: [{"symbol":"GME"}])",
        "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field `orderId`"}},
  });
}

TEST(DecodeWsMessage, LocateUpdates) {
  using core::ShortLocateQuote;
  // Builds the request that every update case shares; only the status and the offer differ from
  // case to case.
  const auto request = [](ShortLocateStatus status, std::optional<ShortLocateQuote> quote) {
    return core::ShortLocateRequest{.id = "R1",
                                    .symbol = "GME",
                                    .requested_quantity = 200,
                                    .destination = "LOCA",
                                    .status = status,
                                    .quote = std::move(quote),
                                    .created_at = "1970-01-01T00:00:00Z"};
  };
  struct UpdateCase {
    const char* what;
    const char* body;  // joined to the request's own keys
    core::ShortLocateRequest expected;
  };
  // The offer is built from the extra keys. availableQuantity 100 at rate 0.05 costs 100 × 0.05 =
  // 5.0. A rate alone offers the requested 200 for 10.0. ratePerShare wins over rate, and
  // totalCost replaces the product (9.5, not 200 × 0.04 = 8.0). An expiresAt text wins over
  // expirationTime, which is otherwise formatted as a UTC time. totalCost and expiresAt alone make
  // no offer, and status matching is case-sensitive.
  const UpdateCase cases[] = {
      {"no offer", "", request(ShortLocateStatus::Pending, std::nullopt)},
      {"available quantity and rate", R"(,"availableQuantity":100,"rate":0.05)",
       request(ShortLocateStatus::Pending, ShortLocateQuote{100, 0.05, 5.0, ""})},
      {"rate alone offers the requested quantity", R"(,"rate":0.05)",
       request(ShortLocateStatus::Pending, ShortLocateQuote{200, 0.05, 10.0, ""})},
      {"rate per share wins over rate", R"(,"rate":0.05,"ratePerShare":0.04,"totalCost":9.5)",
       request(ShortLocateStatus::Pending, ShortLocateQuote{200, 0.04, 9.5, ""})},
      {"expiry text kept", R"(,"ratePerShare":0.01,"expiresAt":"soon","expirationTime":86400000)",
       request(ShortLocateStatus::Pending, ShortLocateQuote{200, 0.01, 2.0, "soon"})},
      {"expiry time", R"(,"availableQuantity":0,"expirationTime":86400000)",
       request(ShortLocateStatus::Pending, ShortLocateQuote{0, 0.0, 0.0, "1970-01-02T00:00:00Z"})},
      {"cost and expiry alone make no offer", R"(,"totalCost":5,"expiresAt":"soon")",
       request(ShortLocateStatus::Pending, std::nullopt)},
      {"status quoted", R"(,"status":"QUOTED")", request(ShortLocateStatus::Quoted, std::nullopt)},
      {"status in lower case", R"(,"status":"quoted")",
       request(ShortLocateStatus::Pending, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "id" is taken over "requestId", "quantity" gives the requested quantity, and createdTime 0
    // formats as the start of the epoch.
    const std::string body =
        std::string(
            R"({"id":"R1","requestId":"ignored","symbol":"GME","quantity":200,"destination":"LOCA","createdTime":0,"message":"m")") +
        c.body + "}";
    // SHORT_LOCATE_QUOTE, like the UPDATE, STATUS and REQUEST types in the next test, decodes into
    // a ShortLocateUpdate.
    auto decoded = decode("SHORT_LOCATE_QUOTE", "null", body.c_str());
    EXPECT_EQ(decoded.message, WsMessage(msg::ShortLocateUpdate{c.expected}));
    EXPECT_EQ(decoded.lines, std::vector<std::string>{"[ws] SHORT_LOCATE_QUOTE raw body: " +
                                                      compact_json_text(json(body.c_str()))});
  }
}

TEST(DecodeWsMessage, LocateUpdateFailuresAndTheCurrentTime) {
  // A numeric id fails the body's type check, while a body with no id at all parses but cannot
  // become a request. requestedQuantity wins over quantity, and createdTime -1000 gives the last
  // second of 1969.
  check_messages({
      {"numeric id",
       "SHORT_LOCATE_UPDATE",
       "null",
       R"({"id":42})",
       unhandled("SHORT_LOCATE_UPDATE", R"({"id":42})"),
       {R"([ws] SHORT_LOCATE_UPDATE raw body: {"id":42})",
        "[ws] Failed to parse SHORT_LOCATE_UPDATE body: invalid type: integer `42`, expected a "
        "string"}},
      {"no id at all",
       "SHORT_LOCATE_STATUS",
       "null",
       R"({"symbol":"GME"})",
       unhandled("SHORT_LOCATE_STATUS", R"({"symbol":"GME"})"),
       {R"([ws] SHORT_LOCATE_STATUS raw body: {"symbol":"GME"})",
        "[ws] Failed to convert SHORT_LOCATE_STATUS body to ShortLocateRequest"}},
      {"requested quantity wins, negative time",
       "SHORT_LOCATE_REQUEST",
       "null",
       R"({"requestId":"R2","requestedQuantity":50,"quantity":70,"createdTime":-1000})",
       msg::ShortLocateUpdate{
           {.id = "R2", .requested_quantity = 50, .created_at = "1969-12-31T23:59:59Z"}},
       {R"([ws] SHORT_LOCATE_REQUEST raw body: {"createdTime":-1000,"quantity":70,"requestId":"R2","requestedQuantity":50})"}},
  });

  // Requests built without a creation time carry the time they were decoded.
  using std::chrono::system_clock;
  // The texts are fixed-width ISO times, so comparing them as strings orders them in time. Because
  // the check is a range, it holds even if a second boundary passes between the two now() calls.
  const std::string before = format_utc_time(system_clock::now());
  auto update = decode("SHORT_LOCATE_UPDATE", "null", R"({"requestId":"R7"})");
  // Here createdTime 0 counts as absent, unlike in a locate update where 0 formats as the epoch
  // start. So this order also gets the current time.
  auto order = decode("SHORT_LOCATE_ORDER", "null", R"([{"orderId":3,"createdTime":0}])");
  const std::string after = format_utc_time(system_clock::now());
  // std::get throws if the update decoded to some other message type, which fails the test.
  const auto& request = std::get<msg::ShortLocateUpdate>(update.message).request;
  EXPECT_EQ(request.id, "R7");
  EXPECT_EQ(request.symbol, "");
  EXPECT_EQ(request.destination, "");
  EXPECT_EQ(request.status, ShortLocateStatus::Pending);
  EXPECT_FALSE(request.quote);
  const auto& requests = std::get<msg::ShortLocateOrders>(order.message).requests;
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& created : {request.created_at, requests[0].created_at}) {
    EXPECT_LE(before, created);
    EXPECT_LE(created, after);
  }
}

TEST(LocateStatus, OrderStates) {
  struct MessageCase {
    const char* state;
    ShortLocateStatus expected;
  };
  // Matching is exact and case-sensitive. Unknown states, including DECLINED and the empty text,
  // fall back to Pending, and both LOCATE_OFFER_ACCEPTED and LOCATE_FILLED mean Accepted.
  const MessageCase cases[] = {
      {"PRICE_INQUIRED", ShortLocateStatus::Pending},
      {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
      {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
      {"LOCATE_FILLED", ShortLocateStatus::Accepted},
      {"REJECTED", ShortLocateStatus::Failed},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"DECLINED", ShortLocateStatus::Pending},
      {"", ShortLocateStatus::Pending},
      {"locate_filled", ShortLocateStatus::Pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(locate_order_status(c.state), c.expected);
  }
}

TEST(LocateStatus, UpdateStatuses) {
  struct MessageCase {
    std::optional<std::string> status;
    ShortLocateStatus expected;
  };
  // Updates use their own word list, and an absent status means Pending. DECLINED maps to Declined
  // here, though an order state of that name gives Pending. The order state LOCATE_FILLED is
  // unknown here.
  const MessageCase cases[] = {
      {std::nullopt, ShortLocateStatus::Pending}, {"PENDING", ShortLocateStatus::Pending},
      {"SUBMITTED", ShortLocateStatus::Pending},  {"PROCESSING", ShortLocateStatus::Pending},
      {"QUOTED", ShortLocateStatus::Quoted},      {"OFFER", ShortLocateStatus::Quoted},
      {"AVAILABLE", ShortLocateStatus::Quoted},   {"ACCEPTED", ShortLocateStatus::Accepted},
      {"FILLED", ShortLocateStatus::Accepted},    {"CONFIRMED", ShortLocateStatus::Accepted},
      {"DECLINED", ShortLocateStatus::Declined},  {"REJECTED_BY_USER", ShortLocateStatus::Declined},
      {"EXPIRED", ShortLocateStatus::Expired},    {"TIMEOUT", ShortLocateStatus::Expired},
      {"FAILED", ShortLocateStatus::Failed},      {"REJECTED", ShortLocateStatus::Failed},
      {"ERROR", ShortLocateStatus::Failed},       {"quoted", ShortLocateStatus::Pending},
      {"", ShortLocateStatus::Pending},           {"LOCATE_FILLED", ShortLocateStatus::Pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("(absent)"));
    EXPECT_EQ(locate_update_status(c.status), c.expected);
  }
}

TEST(CompleteOrder, FillsOnlyWhatTheServerLeftOut) {
  struct MessageCase {
    const char* what;
    core::Order order;
    std::string account_id;
    core::Order expected;
  };
  // Each field is filled only when it is empty. The instrument comes from the least key of an
  // object (A before B), never from a list or an empty object. A negative quantity means SELL and
  // zero means BUY, while an order built with no quantity gets no side. issue_time formats
  // created_time with its milliseconds dropped. transaction_time takes last_fill_time whenever it
  // is set, even at 0, and otherwise modified_time.
  const MessageCase cases[] = {
      {"account from the message", {}, "D1", {.account = "D1"}},
      {"no account id leaves none", {}, "", {}},
      {"own account kept", {.account = "D2"}, "D1", {.account = "D2"}},
      {"instrument from the least key",
       {.instruments = json(R"({"B":1,"A":2})")},
       "",
       {.instrument = "A", .instruments = json(R"({"B":1,"A":2})")}},
      {"instruments as a list", {.instruments = json("[1,2]")}, "", {.instruments = json("[1,2]")}},
      {"instruments empty", {.instruments = json("{}")}, "", {.instruments = json("{}")}},
      {"own instrument kept",
       {.instrument = "X", .instruments = json(R"({"A":1})")},
       "",
       {.instrument = "X", .instruments = json(R"({"A":1})")}},
      {"negative quantity sells", {.quantity = -5}, "", {.side = "SELL", .quantity = -5}},
      {"zero quantity buys", {.quantity = 0}, "", {.side = "BUY", .quantity = 0}},
      {"own side kept", {.side = "BUY", .quantity = -5}, "", {.side = "BUY", .quantity = -5}},
      {"tif from time in force",
       {.time_in_force = "GTC"},
       "",
       {.tif = "GTC", .time_in_force = "GTC"}},
      {"own tif kept",
       {.tif = "DAY", .time_in_force = "GTC"},
       "",
       {.tif = "DAY", .time_in_force = "GTC"}},
      {"issue time from created time",
       {.created_time = 86400999},
       "",
       {.issue_time = "1970-01-02T00:00:00Z", .created_time = 86400999}},
      {"own issue time kept",
       {.issue_time = "x", .created_time = 0},
       "",
       {.issue_time = "x", .created_time = 0}},
      {"last fill wins even at zero",
       {.modified_time = 86400000, .last_fill_time = 0},
       "",
       {.transaction_time = "1970-01-01T00:00:00Z",
        .modified_time = 86400000,
        .last_fill_time = 0}},
      {"modified time alone",
       {.modified_time = 86400000},
       "",
       {.transaction_time = "1970-01-02T00:00:00Z", .modified_time = 86400000}},
      {"own transaction time kept",
       {.transaction_time = "t", .modified_time = 1},
       "",
       {.transaction_time = "t", .modified_time = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::Order order = c.order;
    // complete_order changes the order in place and uses the account id only when the order has
    // none of its own.
    complete_order(order, c.account_id);
    EXPECT_EQ(order, c.expected);
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
