// Tests of TWS message encoding and decoding by server version, against the wire reference's
// byte strings and against the fake gateway's own encoder and decoder.
#include <gtest/gtest.h>

#include <string>

#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/versions.hpp"
#include "tests/fakes/tws_gateway.hpp"

namespace orvantix::ibkr::tws {
namespace {

// "a|b||" -> {"a", "b", ""}: the notation of the wire reference, `|` standing for NUL.
Fields bars(std::string_view text) {
  // Worked example: "a|b||" gives "a" (up to index 1), then "b" (up to 3), then "" (from 4 to 4),
  // and stops once start reaches 5, the size. So a trailing bar ends the last field and does not
  // add one.
  Fields fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('|', start);
    fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Leaves con_id and every other contract field at its default, so the encoders below have to write
// those defaults themselves.
Contract msft() {
  return Contract{.symbol = "MSFT", .sec_type = "STK", .exchange = "SMART", .currency = "USD"};
}

TEST(TwsEncode, RequestsMatchTheReferenceBytesAt178) {
  struct Case {
    const char* name;
    Fields fields;
    const char* expected;
  };
  // Each expected string is the full field list at version 178, with every empty field spelled
  // out, so a field added or dropped anywhere shows up as a mismatch.
  const Case cases[] = {
      {"startApi", encode_start_api(1), "71|2|1||"},
      {"reqAccountSummary",
       encode_req_account_summary(3, "All", "NetLiquidation,TotalCashValue,BuyingPower"),
       "62|1|3|All|NetLiquidation,TotalCashValue,BuyingPower|"},
      {"cancelAccountSummary", encode_cancel_account_summary(3), "63|1|3|"},
      {"reqPositions", encode_req_positions(), "61|1|"},
      {"cancelPositions", encode_cancel_positions(), "64|1|"},
      {"reqAllOpenOrders", encode_req_all_open_orders(), "16|1|"},
      {"reqIds", encode_req_ids(), "8|1|1|"},
      {"reqManagedAccts", encode_req_managed_accounts(), "17|1|"},
      {"reqContractDetails", encode_req_contract_details(5, msft(), 178),
       "9|8|5|0|MSFT|STK||0.0|||SMART||USD|||0||||"},
      {"reqMatchingSymbols", encode_req_matching_symbols(6, "MSF"), "81|6|MSF|"},
      {"reqPnL", encode_req_pnl(8, "DU1234567", ""), "92|8|DU1234567||"},
      {"cancelPnL", encode_cancel_pnl(8), "93|8|"},
      {"cancelOrder", encode_cancel_order(7, "", 178), "4|1|7||"},
      {"cancelOrder before 169", encode_cancel_order(7, "", 168), "4|1|7|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fields, bars(c.expected));
  }
}

Order lmt_buy() {
  // A limit buy with only the fields a plain order needs; every other field of the 114 comes from
  // the encoder's defaults.
  return Order{.action = "BUY",
               .total_quantity = "10",
               .order_type = "LMT",
               .lmt_price = 300.0,
               .tif = "GTC",
               .account = "DU1234567"};
}

TEST(TwsEncode, PlaceOrderMatchesTheReferenceExampleAt178) {
  const char* expected =
      "3|7|0|MSFT|STK||0.0|||SMART||USD|||||BUY|10|LMT|300.0||GTC||DU1234567||0||1|0|0|0|0|0|0|0||"
      "0|||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|"
      "0|0||||0|||";
  Fields fields = encode_place_order(7, msft(), lmt_buy(), 178);
  // The field count is checked separately so that a failure tells a shifted layout apart from a
  // wrong value.
  EXPECT_EQ(fields.size(), 114u);
  EXPECT_EQ(fields, bars(expected));
  // The length-taking string constructor is needed here because the leading NUL bytes would end a
  // C string at its first byte. Only the length prefix is compared, which also fixes the payload
  // size.
  EXPECT_EQ(encode_frame(fields).substr(0, 4), std::string("\x00\x00\x00\xc1", 4));
}

// Every version we speak: what our encoder sends, the fake gateway decodes field by field.
TEST(TwsEncode, EveryVersionsRequestsFitTheGatewaysLayouts) {
  for (int v = kMinServerVersion; v <= kMaxServerVersion; ++v) {
    SCOPED_TRACE(v);
    // A market order with a fractional quantity and no limit price, to check the empty-field and
    // decimal paths alongside lmt_buy.
    Order market_sell{.action = "SELL",
                      .total_quantity = "0.5",
                      .order_type = "MKT",
                      .tif = "DAY",
                      .account = "DU9"};
    for (const Order& order : {lmt_buy(), market_sell}) {
      auto placed = fakes::TwsGateway::decode_request(encode_place_order(42, msft(), order, v), v);
      EXPECT_EQ(placed.decode_error, "");
      EXPECT_EQ(placed.field("orderId"), "42");
      EXPECT_EQ(placed.field("symbol"), "MSFT");
      EXPECT_EQ(placed.field("action"), order.action);
      EXPECT_EQ(placed.field("totalQuantity"), order.total_quantity);
      EXPECT_EQ(placed.field("orderType"), order.order_type);
      // An order with no limit price must go out as an empty field rather than as a zero.
      EXPECT_EQ(placed.field("lmtPrice"), order.lmt_price ? "300.0" : "");
      EXPECT_EQ(placed.field("tif"), order.tif);
      EXPECT_EQ(placed.field("account"), order.account);
      // exemptCode and transmit are not set on either Order, so these two lines check the values
      // the encoder fills in by itself.
      EXPECT_EQ(placed.field("exemptCode"), "-1");
      EXPECT_EQ(placed.field("transmit"), "1");
    }
    auto cancel = fakes::TwsGateway::decode_request(encode_cancel_order(42, "", v), v);
    EXPECT_EQ(cancel.decode_error, "");
    EXPECT_EQ(cancel.field("orderId"), "42");
    auto details = fakes::TwsGateway::decode_request(encode_req_contract_details(9, msft(), v), v);
    EXPECT_EQ(details.decode_error, "");
    EXPECT_EQ(details.field("symbol"), "MSFT");
    EXPECT_EQ(details.field("currency"), "USD");
  }
}

template <class T>
T decoded(std::string_view line, int version = 178) {
  auto message = decode_message(bars(line), version);
  EXPECT_TRUE(message.has_value()) << (message ? "" : message.error());
  if (!message || !std::holds_alternative<T>(*message)) {
    ADD_FAILURE() << "decoded to another message kind";
    // A default T is returned so that the caller's later EXPECTs fail on empty values; std::get on
    // the wrong kind would throw instead.
    return T{};
  }
  return std::get<T>(*message);
}

TEST(TwsDecode, TheReferenceExampleMessages) {
  // The trailing comma in the account list must not produce an empty account.
  EXPECT_EQ(decoded<in::ManagedAccounts>("15|1|DU1234567,DU7654321,|").accounts,
            (std::vector<std::string>{"DU1234567", "DU7654321"}));
  EXPECT_EQ(decoded<in::NextValidId>("9|1|7|").order_id, 7);
  EXPECT_EQ(decoded<TwsMessage>("4|2|-1|2104|Market data farm connection is OK:usfarm||"),
            (TwsMessage{-1, 2104, "Market data farm connection is OK:usfarm", ""}));
  // A connection-status line counts as a notice, while an order rejection tied to order 7 does
  // not.
  EXPECT_TRUE(
      decoded<TwsMessage>("4|2|-1|2158|Sec-def data farm connection is OK:secdefnj||").is_notice());
  EXPECT_FALSE(decoded<TwsMessage>("4|2|7|201|Order rejected - reason:example||").is_notice());
  EXPECT_EQ(decoded<AccountSummaryRow>("63|1|3|DU1234567|NetLiquidation|1000000.00|USD|"),
            (AccountSummaryRow{3, "DU1234567", "NetLiquidation", "1000000.00", "USD"}));
  EXPECT_EQ(decoded<in::AccountSummaryEnd>("64|1|3|").req_id, 3);

  // The position keeps its quantity as a string, while avg_cost is parsed to a double.
  auto position =
      decoded<PositionRow>("61|3|DU1234567|272093|MSFT|STK||0.0|||NASDAQ|USD|MSFT|NMS|10|299.5|");
  EXPECT_EQ(position.account, "DU1234567");
  EXPECT_EQ(position.contract.con_id, 272093);
  EXPECT_EQ(position.contract.symbol, "MSFT");
  EXPECT_EQ(position.contract.trading_class, "NMS");
  EXPECT_EQ(position.position, "10");
  EXPECT_EQ(position.avg_cost, 299.5);
  (void)decoded<in::PositionEnd>("62|1|");

  // filled and remaining stay as strings, and the fill prices become doubles.
  auto status = decoded<OrderStatus>("3|7|Filled|10|0|299.9|1234567890|0|299.9|1||0|");
  EXPECT_EQ(status.order_id, 7);
  EXPECT_EQ(status.status, "Filled");
  EXPECT_EQ(status.filled, "10");
  EXPECT_EQ(status.remaining, "0");
  EXPECT_EQ(status.avg_fill_price, 299.9);
  EXPECT_EQ(status.perm_id, 1234567890);

  // The execution time contains spaces but is still a single field, because bars splits only on
  // the bar character.
  auto fill = decoded<Execution>(
      "11|-1|7|272093|MSFT|STK||0.0|||ISLAND|USD|MSFT|NMS|0000e1a2.65f0c3d1.01.01|20250415 "
      "15:30:01 "
      "US/Eastern|DU1234567|ISLAND|BOT|10|299.9|1234567890|1|0|10|299.9|||||2|0|");
  EXPECT_EQ(fill.req_id, -1);
  EXPECT_EQ(fill.order_id, 7);
  EXPECT_EQ(fill.exec_id, "0000e1a2.65f0c3d1.01.01");
  EXPECT_EQ(fill.side, "BOT");
  EXPECT_EQ(fill.shares, "10");
  EXPECT_EQ(fill.last_liquidity, 2);

  // The "no value" mark in the realized P&L position decodes to nullopt rather than to a huge
  // number.
  auto commission = decoded<CommissionReport>(
      "59|1|0000e1a2.65f0c3d1.01.01|1.0|USD|1.7976931348623157E308|1.7976931348623157E308||");
  EXPECT_EQ(commission.commission, 1.0);
  EXPECT_EQ(commission.realized_pnl, std::nullopt);
  (void)decoded<in::OpenOrderEnd>("53|1|");
  EXPECT_EQ(decoded<in::ContractDataEnd>("52|1|5|").req_id, 5);

  // Two descriptions follow the count. Each one lists its derivative types after their own count,
  // and at this version two more fields follow, empty here.
  auto samples = decoded<in::SymbolSamples>(
      "79|6|2|272093|MSFT|STK|NASDAQ|USD|2|OPT|WAR|||8314|IBM|STK|NYSE|USD|1|OPT|||");
  EXPECT_EQ(samples.req_id, 6);
  ASSERT_EQ(samples.descriptions.size(), 2u);
  EXPECT_EQ(samples.descriptions[0].contract.con_id, 272093);
  EXPECT_EQ(samples.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
  EXPECT_EQ(samples.descriptions[1].contract.symbol, "IBM");
  EXPECT_EQ(samples.descriptions[1].contract.primary_exchange, "NYSE");

  EXPECT_EQ(decoded<PnlUpdate>("94|8|152.5|1040.25|0.0|"), (PnlUpdate{8, 152.5, 1040.25, 0.0}));
  EXPECT_EQ(decoded<in::CurrentTime>("49|1|1744745401|").epoch_seconds, 1744745401);

  // Carries one security-id pair after its count, so sec_id_list must come out as a single ISIN
  // entry.
  auto details = decoded<in::ContractData>(
      "10|5|MSFT|STK||0||SMART|USD|MSFT|NMS|NMS|272093|0.01||ACTIVETIM,AD,LMT,MKT,STP,STPLMT,TRAIL|"
      "SMART,NASDAQ,NYSE,ARCA,BATS,IEX|1|0|MICROSOFT CORP|NASDAQ||Technology|Software|Applications "
      "Software|US/"
      "Eastern|20250415:0400-20250415:2000;20250416:0400-20250416:2000|20250415:0930-20250415:"
      "1600;20250416:0930-20250416:1600|||1|ISIN|US5949181045|1|||26,26,26,26,26,26||COMMON|0.0001|"
      "0.0001|100|");
  EXPECT_EQ(details.req_id, 5);
  EXPECT_EQ(details.details.contract.con_id, 272093);
  EXPECT_EQ(details.details.min_tick, 0.01);
  EXPECT_EQ(details.details.long_name, "MICROSOFT CORP");
  EXPECT_EQ(details.details.contract.primary_exchange, "NASDAQ");
  EXPECT_EQ(details.details.trading_hours,
            "20250415:0400-20250415:2000;20250416:0400-20250416:2000");
  EXPECT_EQ(details.details.sec_id_list,
            (std::vector<std::pair<std::string, std::string>>{{"ISIN", "US5949181045"}}));
  EXPECT_EQ(details.details.stock_type, "COMMON");
  EXPECT_EQ(details.details.suggested_size_increment, "100");
}

// A full open-order message at version 178, with "None" as the delta-neutral order type.
constexpr const char* kOpenOrderExample =
    "5|7|272093|MSFT|STK||0|?||SMART|USD|MSFT|NMS|BUY|10|LMT|300.0|0.0|GTC||DU1234567||0||1|"
    "1234567890|0|0|0|"
    "||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|"
    "2147483647|"
    "2147483647|||0||IB|0|0||0|0|Submitted|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308||||||0|0|0|None|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|0||||0|1|0|0|0|||0||||||";

TEST(TwsDecode, OpenOrderReadsStraightThroughTheDeltaNeutralBlockThatNoneBrings) {
  // Pins the literal at 135 fields, so an accidental edit to the string fails here first.
  ASSERT_EQ(bars(kOpenOrderExample).size(), 135u);
  auto open = decoded<OpenOrder>(kOpenOrderExample);
  EXPECT_EQ(open.order.order_id, 7);
  EXPECT_EQ(open.contract.symbol, "MSFT");
  EXPECT_EQ(open.contract.right, "?");
  EXPECT_EQ(open.order.action, "BUY");
  EXPECT_EQ(open.order.total_quantity, "10");
  EXPECT_EQ(open.order.order_type, "LMT");
  EXPECT_EQ(open.order.lmt_price, 300.0);
  EXPECT_EQ(open.order.tif, "GTC");
  EXPECT_EQ(open.order.account, "DU1234567");
  EXPECT_EQ(open.order.client_id, 1);
  EXPECT_EQ(open.order.perm_id, 1234567890);
  // The status sits after the variable blocks: reading it right shows they were skipped right.
  EXPECT_EQ(open.state.status, "Submitted");
  EXPECT_EQ(open.state.commission, std::nullopt);

  // One field short is a broken message, not a shifted one.
  Fields short_by_one = bars(kOpenOrderExample);
  // Dropping only the final field makes the decoder run out of input. It must report an error and
  // not return an order built from shifted fields.
  short_by_one.pop_back();
  EXPECT_FALSE(decode_message(short_by_one, 178).has_value());
}

TEST(TwsDecode, SurplusFieldsAndUnknownIdsAreTolerated) {
  // Fields past the ones NextValidId reads are ignored.
  EXPECT_EQ(decoded<in::NextValidId>("9|1|7|extra|more|").order_id, 7);
  // A numeric id the decoder does not know becomes in::Unknown and keeps its id.
  EXPECT_EQ(decoded<in::Unknown>("999|1|x|").message_id, 999);
  // A non-numeric message id is an error, not an Unknown.
  EXPECT_FALSE(decode_message(bars("x|1|"), 178).has_value());
}

TEST(TwsDecode, ErrorTextAndLongNameAreUnescaped) {
  auto error = decoded<TwsMessage>("4|2|5|200|Aucun titre trouv\\u00e9|{\"r\":\"\\u00e9\"}|");
  EXPECT_EQ(error.text, "Aucun titre trouv\xC3\xA9");
  EXPECT_EQ(error.advanced_order_reject_json, "{\"r\":\"\xC3\xA9\"}");
  // Before 166 there is no JSON field; the message still reads.
  EXPECT_EQ(decoded<TwsMessage>("4|2|5|200|No security|", 165).text, "No security");
}

TEST(TwsDecode, ProfitAndLossFiguresByServerVersion) {
  struct Case {
    int version;
    const char* line;
    PnlUpdate expected;
  };
  // The number of P&L figures grows with the version: one at 128, two from 129, and three from
  // 135. The 134 case shows that a third figure is not expected there.
  const Case cases[] = {
      {128, "94|8|15.5|", {8, 15.5, std::nullopt, std::nullopt}},
      {129, "94|8|15.5|-2.25|", {8, 15.5, -2.25, std::nullopt}},
      {134, "94|8|15.5|-2.25|", {8, 15.5, -2.25, std::nullopt}},
      {135, "94|8|15.5|-2.25|4|", {8, 15.5, -2.25, 4.0}},
      {178, "94|8|15.5|-2.25|4|", {8, 15.5, -2.25, 4.0}},
      // TWS's "no value" marks a figure it does not have.
      {178,
       "94|8|1.7976931348623157E308|1.7976931348623157E308|0.0|",
       {8, std::nullopt, std::nullopt, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(decoded<PnlUpdate>(c.line, c.version), c.expected);
  }
}

// The fake gateway builds its messages on its own; our decoder must read them at every version.
TEST(TwsDecode, EveryVersionReadsTheGatewaysMessages) {
  // The long name is stored escaped, so that reading it back checks the decoder's unescaping on
  // the gateway's own messages.
  fakes::FakeContract contract{.con_id = 76,
                               .symbol = "ABC",
                               .local_symbol = "ABC",
                               .trading_class = "NMS",
                               .long_name = "ABC Caf\\u00e9 Inc",
                               .description = "ABC CAFE",
                               .min_tick = "0.005",
                               .trading_hours = "20250415:0930-20250415:1600"};
  fakes::FakeOrder order{.order_id = 12,
                         .contract = contract,
                         .action = "SELL",
                         .quantity = "0.5",
                         .order_type = "STP LMT",
                         .lmt_price = "10.5",
                         .aux_price = "10.25",
                         .tif = "GTD",
                         .account = "DU1",
                         .status = "PreSubmitted",
                         .client_id = 3,
                         .perm_id = 9876543210};
  // Unlike the reference tests above, this covers every supported version, building each message
  // with the fake gateway's encoder.
  for (int v = kMinServerVersion; v <= kMaxServerVersion; ++v) {
    SCOPED_TRACE(v);
    auto open = decode_message(fakes::tws_messages::open_order(order, v), v);
    ASSERT_TRUE(open.has_value()) << open.error();
    // ASSERT_TRUE above stops the iteration before std::get could throw on an error result.
    const auto& o = std::get<OpenOrder>(*open);
    EXPECT_EQ(o.order.order_id, 12);
    EXPECT_EQ(o.order.action, "SELL");
    EXPECT_EQ(o.order.total_quantity, "0.5");
    EXPECT_EQ(o.order.order_type, "STP LMT");
    EXPECT_EQ(o.order.lmt_price, 10.5);
    EXPECT_EQ(o.order.aux_price, 10.25);
    EXPECT_EQ(o.order.tif, "GTD");
    EXPECT_EQ(o.order.perm_id, 9876543210);
    EXPECT_EQ(o.state.status, "PreSubmitted");

    auto data = decode_message(fakes::tws_messages::contract_data(4, contract, v), v);
    ASSERT_TRUE(data.has_value()) << data.error();
    const auto& d = std::get<in::ContractData>(*data);
    EXPECT_EQ(d.req_id, 4);
    EXPECT_EQ(d.details.contract.con_id, 76);
    EXPECT_EQ(d.details.min_tick, 0.005);
    EXPECT_EQ(d.details.long_name, "ABC Caf\xC3\xA9 Inc");
    EXPECT_EQ(d.details.trading_hours, "20250415:0930-20250415:1600");
    EXPECT_EQ(d.details.stock_type, "COMMON");
    // min_size is only sent from kVersionSizeRules on. Before that it must decode as empty.
    EXPECT_EQ(d.details.min_size, v >= kVersionSizeRules ? "0.0001" : "");

    auto samples =
        decode_message(fakes::tws_messages::symbol_samples(5, {contract, contract}, v), v);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    const auto& s = std::get<in::SymbolSamples>(*samples);
    ASSERT_EQ(s.descriptions.size(), 2u);
    EXPECT_EQ(s.descriptions[1].contract.symbol, "ABC");
    // The description field exists only from kVersionBondIssuerId on. Older versions must leave it
    // empty.
    EXPECT_EQ(s.descriptions[1].contract.description, v >= kVersionBondIssuerId ? "ABC CAFE" : "");

    auto fill = decode_message(
        fakes::tws_messages::exec_details(12, contract, "e1", "DU1", "SLD", "0.5", "10.5", v), v);
    ASSERT_TRUE(fill.has_value()) << fill.error();
    EXPECT_EQ(std::get<Execution>(*fill).shares, "0.5");

    auto error = decode_message(fakes::tws_messages::error(12, 201, "Order rejected", v), v);
    ASSERT_TRUE(error.has_value()) << error.error();
    // The JSON field decodes to empty both when it is absent and when it is empty, so one expected
    // value fits every version.
    EXPECT_EQ(std::get<TwsMessage>(*error), (TwsMessage{12, 201, "Order rejected", ""}));
  }
}

}  // namespace
}  // namespace orvantix::ibkr::tws
