// Tests of the other IBKR operations: search, contract details, snapshots, refusals and disconnect.
#include "ibkr/broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ibkr/ibkr_fixture.hpp"

namespace orvantix::ibkr {
namespace {

using namespace std::chrono_literals;
using fakes::FakeContract;
using fakes::TwsRequest;
using fakes::TwsSession;
using fixture::IbkrTest;
using ::testing::HasSubstr;

using IbkrOperations = IbkrTest;

// Builds one contract per sec type so that a single search shows every mapping, including the
// fallback: an unknown code such as XYZ becomes "Other(XYZ)" rather than an error.
TEST_F(IbkrOperations, SearchTurnsEveryMatchIntoASuggestionWithItsTypeName) {
  struct Case {
    const char* sec_type;
    const char* type_name;
  } types[] = {
      {"STK", "Stock"},       {"OPT", "Option"},        {"FUT", "Future"},
      {"IND", "Index"},       {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},
      {"BAG", "Spread"},      {"WAR", "Warrant"},       {"BOND", "Bond"},
      {"CMDTY", "Commodity"}, {"NEWS", "News"},         {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},   {"CFD", "CFD"},           {"XYZ", "Other(XYZ)"},
  };
  // Contract ids start at 100 and symbols run SYM0, SYM1 and so on. The checks below rebuild both
  // from the index, so the suggestions must come back in the order the gateway lists the
  // contracts.
  std::vector<FakeContract> contracts;
  for (int i = 0; i < static_cast<int>(std::size(types)); ++i) {
    // The first has no description.
    contracts.push_back({.con_id = 100 + i,
                         .symbol = "SYM" + std::to_string(i),
                         .sec_type = types[i].sec_type,
                         .description = i == 0 ? "" : "Described"});
  }
  gateway_.set_contracts(contracts);
  ASSERT_TRUE(open());
  auto found = broker().search_symbol("SYM");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  // Every contract matches the "SYM" pattern, so none may be dropped, not even the one with an
  // empty description.
  ASSERT_EQ(found->size(), std::size(types));
  for (std::size_t i = 0; i < found->size(); ++i) {
    SCOPED_TRACE(types[i].sec_type);
    const core::DxTradeSuggest& s = (*found)[i];
    // The suggestion id is the contract id in decimal, so index 3 gives 100 + 3, which is "103".
    EXPECT_EQ(s.id, std::to_string(100 + i));
    EXPECT_EQ(s.name, "SYM" + std::to_string(i));
    EXPECT_EQ(s.suggestion_type, types[i].type_name);
    // An empty description comes back as nullopt, not as an empty string.
    EXPECT_EQ(s.description, i == 0 ? std::nullopt : std::optional<std::string>("Described"));
  }
  // Message 81 is the search request, and its pattern field must carry the text exactly as it was
  // passed.
  auto request = gateway_.wait_for(81, 1000ms);
  EXPECT_EQ(request->field("pattern"), "SYM");

  // A pattern with no matches is a success with an empty list, unlike the failures in the next
  // test.
  auto none = broker().search_symbol("QQQQQ");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(IbkrOperations, SearchFailuresAreErrorsNeverAnEmptyList) {
  // Every search is answered with error 321, except pattern LOSE, which drops the connection
  // instead.
  gateway_.on(81, [](TwsSession& s, const TwsRequest& r) {
    if (r.field("pattern") == "LOSE") return s.close();
    s.send(fakes::tws_messages::error(std::stoi(r.field("reqId")), 321, "Error validating request",
                                      s.server_version()));
  });
  ASSERT_TRUE(open());
  auto refused = broker().search_symbol("X");
  ASSERT_FALSE(refused.has_value());
  // A TWS error comes back as a config error prefixed with the operation, the code and TWS's text,
  // so the caller can tell it apart from an empty result.
  EXPECT_EQ(refused.error(), core::BrokerError::config(
                                 "Symbol search failed: TWS error 321: Error validating request"));
  auto lost = broker().search_symbol("LOSE");
  ASSERT_FALSE(lost.has_value());
  // A connection lost mid-request is still an error; the text goes on with details after this
  // prefix, so only the start is matched.
  EXPECT_THAT(lost.error().text(),
              ::testing::StartsWith("Symbol search failed: connection to TWS/Gateway"));
}

TEST_F(IbkrOperations, InstrumentInfoComesFromTheFirstContractFound) {
  gateway_.set_contracts({
      {.con_id = 265598,
       .symbol = "AAPL",
       .long_name = "APPLE INC",
       .description = "",
       .min_tick = "0.01"},
      {.con_id = 1, .symbol = "AAPL", .long_name = "SECOND"},
      {.con_id = 42,
       .symbol = "ES",
       .sec_type = "FUT",
       .multiplier = "50",
       .long_name = "E-mini",
       .min_tick = "0",
       .trading_hours = "20250415:1700-20250416:1600;20250417:CLOSED;"},
      {.con_id = 43, .symbol = "ODD", .multiplier = "lots"},
  });
  ASSERT_TRUE(open());
  // Two contracts share the symbol AAPL, and only the first one, 265598, may be used.
  auto aapl = broker().get_instrument_info("AAPL");
  ASSERT_TRUE(aapl.has_value()) << aapl.error().display();
  // The description is taken from long_name, and min_tick "0.01" becomes the price increment. The
  // type and currency come out as Stock and USD without being set on the contract.
  EXPECT_EQ(*aapl, (core::Instrument{.id = "265598",
                                     .symbol = "AAPL",
                                     .description = "APPLE INC",
                                     .instrument_type = "Stock",
                                     .currency = "USD",
                                     .price_increment = 0.01}));
  // Message 9 is the contract details request, and the AAPL lookup goes out as a stock routed
  // SMART in USD.
  auto request = gateway_.wait_for(9, 1000ms);
  EXPECT_EQ(request->field("secType"), "STK");
  EXPECT_EQ(request->field("exchange"), "SMART");
  EXPECT_EQ(request->field("currency"), "USD");

  auto es = broker().get_instrument_info("ES");
  ASSERT_TRUE(es.has_value()) << es.error().display();
  EXPECT_EQ(es->instrument_type, "Future");
  // A min_tick of "0" gives no price increment, so a zero step never reaches the caller.
  EXPECT_EQ(es->price_increment, std::nullopt);
  EXPECT_EQ(es->multiplier, 50);
  // Trading hours keep their sessions but lose the trailing separator and are joined with "; ", so
  // "A;B;" becomes "A; B".
  EXPECT_EQ(es->trading_hours, "20250415:1700-20250416:1600; 20250417:CLOSED");

  auto odd = broker().get_instrument_info("ODD");
  ASSERT_TRUE(odd.has_value());
  // A multiplier that does not parse as a number ("lots") is dropped rather than failing the
  // lookup, and missing trading hours stay nullopt.
  EXPECT_EQ(odd->multiplier, std::nullopt);
  EXPECT_EQ(odd->trading_hours, std::nullopt);

  auto missing = broker().get_instrument_info("NOPE");
  ASSERT_FALSE(missing.has_value());
  // When no contract matches the symbol, the result is a config error that names the symbol.
  EXPECT_EQ(missing.error(), core::BrokerError::config("No contract found for NOPE"));
}

TEST_F(IbkrOperations, ContractDetailsRefusalIsAnError) {
  // Every contract details request is answered with error 162, so the lookup must fail carrying
  // that code and its text.
  gateway_.on(9, [](TwsSession& s, const TwsRequest& r) {
    s.send(fakes::tws_messages::error(std::stoi(r.field("reqId")), 162,
                                      "Historical data farm error", s.server_version()));
  });
  ASSERT_TRUE(open());
  auto info = broker().get_instrument_info("AAPL");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(),
            core::BrokerError::config(
                "Contract details failed: TWS error 162: Historical data farm error"));
}

TEST_F(IbkrOperations, PositionsAndOrdersAreFetchedAndAFailedFetchIsAnError) {
  FakeContract aapl{.con_id = 7, .symbol = "AAPL"};
  // Two accounts hold the same contract with different quantities, so the row that comes back
  // shows which account is current.
  gateway_.set_positions({{"DU111", aapl, "5", "100"}, {"DU222", aapl, "-3", "90"}});
  gateway_.set_orders({{.order_id = 3, .contract = aapl, .account = "DU222"}});
  IbkrSettings settings = fixture::fast_settings();
  settings.client.request_timeout =
      1000ms;  // also bounds the open's own answers: room for a loaded machine
  ASSERT_TRUE(open({}, settings));
  auto positions = broker().get_positions();
  ASSERT_TRUE(positions.has_value() && positions->has_value());
  ASSERT_EQ((*positions)->size(), 1u);
  // Only the current account's row is returned. DU111 holds 5, and DU222's -3 shows only after the
  // switch below.
  EXPECT_EQ((**positions)[0].quantity, 5);
  ASSERT_TRUE(broker().switch_account("DU222").has_value());
  positions = broker().get_positions();
  ASSERT_TRUE(positions.has_value() && positions->has_value());
  ASSERT_EQ((*positions)->size(), 1u);
  EXPECT_EQ((**positions)[0].quantity, -3);
  auto orders = broker().get_orders();
  ASSERT_TRUE(orders.has_value() && orders->has_value());
  ASSERT_EQ((*orders)->size(), 1u);  // of every account
  EXPECT_EQ((**orders)[0].account, "DU222");

  // TWS stops answering: an error, not an empty list that would wipe the page's lists.
  gateway_.on(61, [](TwsSession&, const TwsRequest&) {});
  gateway_.on(16, [](TwsSession&, const TwsRequest&) {});
  // Both handlers send nothing, so each fetch runs into the 1000 ms request timeout and must
  // report it as a config error.
  auto no_positions = broker().get_positions();
  auto no_orders = broker().get_orders();
  ASSERT_FALSE(no_positions.has_value());
  ASSERT_FALSE(no_orders.has_value());
  for (const auto& error : {no_positions.error(), no_orders.error()}) {
    EXPECT_EQ(error.kind(), core::BrokerError::Kind::Config);
    EXPECT_THAT(error.text(), HasSubstr("no complete answer"));
  }
}

TEST_F(IbkrOperations, AnswersThatNeedNoClientHoldBeforeAndAfterDisconnect) {
  ASSERT_TRUE(open());
  // Each check runs twice, once before and once after disconnect, to show that none of these
  // answers needs a live client.
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    if (!connected) broker().disconnect();
    // close_position is refused with a config error that points to close_symbol_position and names
    // the symbol.
    EXPECT_EQ(broker().close_position("PC-1", "AAPL").error(),
              core::BrokerError::config("Use close_symbol_position for AAPL instead"));
    // The three short locate calls share one http-kind error, and its display prefixes "HTTP
    // error: ".
    const core::BrokerError unsupported = core::BrokerError::http("Short locate not supported");
    EXPECT_EQ(broker().request_short_locate("AAPL", 100, "LOC").error(), unsupported);
    EXPECT_EQ(broker().accept_short_locate("L1").error(), unsupported);
    EXPECT_EQ(broker().decline_short_locate("L1").error(), unsupported);
    EXPECT_EQ(unsupported.display(), "HTTP error: Short locate not supported");
    // Quote subscriptions, order history and account switches still report success after
    // disconnect.
    EXPECT_TRUE(broker().subscribe_quotes({"AAPL"}).has_value());
    EXPECT_TRUE(broker().request_order_history(0, 1).has_value());
    EXPECT_TRUE(broker().switch_account("DU222").has_value());
    EXPECT_EQ(broker().name(), "ibkr");
  }
}

// Fields end with NUL, so a symbol holding NULs would carry a whole other order past every
// check (here: sell 1000 at market, good till cancelled, for another account). Every text
// with a control character is refused before anything goes out, and the connection stays.
TEST_F(IbkrOperations, TextsWithControlCharactersNeverReachTws) {
  using namespace std::string_literals;
  // The fields are NUL-separated, so the literal needs the s suffix; without it the string would
  // stop at the first NUL and carry only "TSLA".
  const std::string smuggled =
      "TSLA\0STK\0\0\0\0\0SMART\0\0USD\0\0\0\0\0SELL\0"
      "1000\0MKT\0\0\0GTC\0\0U999"s;
  struct Case {
    const char* name;
    std::function<core::BrokerError(IbkrBroker&)> call;
    int message_id;  // the request that must not reach the gateway
    const char* text;
  };
  const Case cases[] = {
      {"an order for a symbol carrying another order",
       [&](IbkrBroker& b) {
         // The expected text quotes the offending string with each control character escaped as
         // \xNN, cuts a long string short with "...", and names the first control character it
         // holds.
         return b.place_order({smuggled, "BUY", "MARKET", 1, {}, "DAY", {}, {}}).error();
       },
       3,
       "Failed to place order: the text "
       "\"TSLA\\x00STK\\x00\\x00\\x00\\x00\\x00SMART\\x00\\x00USD\\x00\\x00\\x00\\x00"
       "\\x00SELL\\x001000\\x00MK...\" holds the control character 0x00, which cannot be sent to "
       "TWS/Gateway; "
       "nothing was sent"},
      {"an order for a symbol with a line break",
       [](IbkrBroker& b) {
         // A line break is refused like NUL, and so are 0x01 and DEL (0x7F) in the cases below.
         return b.place_order({"AAPL\n", "BUY", "LIMIT", 1, 10.0, "DAY", {}, {}}).error();
       },
       3,
       "Failed to place order: the text \"AAPL\\x0A\" holds the control character 0x0A, which "
       "cannot be sent to "
       "TWS/Gateway; nothing was sent"},
      {"a search", [](IbkrBroker& b) { return b.search_symbol("AB\x01").error(); }, 81,
       "Symbol search failed: the text \"AB\\x01\" holds the control character 0x01, which cannot "
       "be sent to "
       "TWS/Gateway; nothing was sent"},
      {"contract details", [](IbkrBroker& b) { return b.get_instrument_info("MSFT\x7F").error(); },
       9,
       "Contract details failed: the text \"MSFT\\x7F\" holds the control character 0x7F, which "
       "cannot be sent to "
       "TWS/Gateway; nothing was sent"},
  };
  ASSERT_TRUE(open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Order placement, search and contract details are all refused with a config error, each
    // prefixed by its own operation's wording.
    core::BrokerError error = c.call(broker());
    EXPECT_EQ(error.kind(), core::BrokerError::Kind::Config);
    EXPECT_EQ(error.text(), c.text);
    // A zero wait checks only what the gateway has recorded so far.
    EXPECT_FALSE(gateway_.wait_for(c.message_id, 0ms).has_value())
        << "the request reached the gateway";
  }
  // The connection is untouched: a clean order goes out next.
  ASSERT_TRUE(broker().place_order({"TSLA", "BUY", "MARKET", 1, {}, "DAY", {}, {}}).has_value());
  auto placed = gateway_.wait_for(3, 2000ms);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->field("symbol"), "TSLA");
  // An empty decode_error means the gateway parsed the clean order with no field missing or left
  // over.
  EXPECT_EQ(placed->decode_error, "");
}

TEST_F(IbkrOperations, DisconnectClosesTheConnectionAndEveryClientOperationFailsAfter) {
  ASSERT_TRUE(open());
  ::testing::internal::CaptureStderr();
  // Calling disconnect twice must be harmless: the second call sets the flag again and only
  // reports that the client is already gone.
  broker().disconnect();
  broker().disconnect();
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client already gone\n");
  // The shutdown flag stays set after disconnect.
  EXPECT_TRUE(broker().shutdown_flag()->load());
  // with_session on session 1 returns false once the gateway no longer has that session, so
  // polling it shows the socket really closed.
  EXPECT_TRUE(fixture::eventually([&] { return !gateway_.with_session(1, [](TwsSession&) {}); }))
      << "the connection stayed open";
  // After disconnect, every operation that needs the client fails with this one config error,
  // including placement, cancel and the lookups.
  const core::BrokerError gone = core::BrokerError::config("IBKR client disconnected");
  EXPECT_EQ(broker().place_order({"AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}}).error(), gone);
  EXPECT_EQ(broker().cancel_order("DU111", "5").error(), gone);
  EXPECT_EQ(broker().search_symbol("A").error(), gone);
  EXPECT_EQ(broker().get_instrument_info("A").error(), gone);
  EXPECT_EQ(broker().get_positions().error(), gone);
  EXPECT_EQ(broker().get_orders().error(), gone);
  EXPECT_EQ(ibkr_client(broker()).error(), gone);
}

}  // namespace
}  // namespace orvantix::ibkr
