// From decoded messages to broker events, and those events applied to a trading state.
#include "dxtrade/events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "tests/dxtrade/debug_lines.hpp"

namespace orvantix::dxtrade {
namespace {

namespace event = core::event;
using core::BrokerEvent;
using core::JsonValue;
using testing_support::debug_lines_of;

// This file runs in the debug program (debug_lines_on.cpp), with the debug lines on.

TEST(ToAccount, IdBecomesTextAndTheRestIsKept) {
  // to_account writes the id as text whatever its JSON kind: a number or boolean as it would
  // print, a string without quotes, and null as the empty string.
  struct Case {
    JsonValue id;
    std::string expected;
  };
  const Case cases[] = {
      {12345, "12345"}, {"12345", "12345"}, {nullptr, ""},
      {"D-7", "D-7"},   {1.5, "1.5"},       {true, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    EXPECT_EQ(to_account(DxTradeAccount{.id = c.id}), core::Account{.id = c.expected});
  }
  // Fills every other field to check that to_account passes them through unchanged.
  const DxTradeAccount full{.id = 9,
                            .account_code = "D9",
                            .paper_money = false,
                            .cash_type = "CASH",
                            .trade_asset_types = std::vector<std::string>{"STOCK"},
                            .currency = "USD"};
  EXPECT_EQ(to_account(full), (core::Account{.id = "9",
                                             .account_code = "D9",
                                             .paper_money = false,
                                             .cash_type = "CASH",
                                             .trade_asset_types = std::vector<std::string>{"STOCK"},
                                             .currency = "USD"}));
}

// Each handled WsMessage kind must give exactly the listed events in that order, and with the
// debug lines on it must write nothing to standard error.
TEST(MessageToEvents, EachVariant) {
  const core::PriceQuote aapl{.symbol = "AAPL", .bid = 1, .ask = 2, .last = 1.5, .timestamp = 10};
  const core::PriceQuote msft{.symbol = "MSFT", .last = 3};
  const core::ShortLocateRequest r1{.id = "R1", .symbol = "GME"};
  const core::ShortLocateRequest r2{.id = "R2", .symbol = "AMC"};
  struct Case {
    const char* what;
    WsMessage message;
    std::vector<BrokerEvent> expected;
  };
  // The mapping is not one to one: Quotes give one PriceUpdate per quote, Trades also become
  // PriceUpdate, Summaries and empty lists give nothing, and ShortLocateOrders gives one
  // ShortLocateUpdate per request in list order; an empty Orders batch still gives an event, which
  // the last test relies on.
  const Case cases[] = {
      {"accounts without a current one",
       msg::Accounts{std::nullopt, {DxTradeAccount{.id = 1}, DxTradeAccount{.id = "2"}}},
       {event::Accounts{std::nullopt, {{.id = "1"}, {.id = "2"}}}}},
      {"accounts with a current one",
       msg::Accounts{DxTradeAccount{.id = 1}, {}},
       {event::Accounts{core::Account{.id = "1"}, {}}}},
      {"switch", msg::AccountSwitched{"D1"}, {event::AccountSwitched{"D1"}}},
      {"metrics",
       msg::AccountMetrics{"D1", {.equity = 5}},
       {event::AccountMetrics{"D1", {.equity = 5}}}},
      {"empty orders still give an event", msg::Orders{"D1", {}}, {event::Orders{"D1", {}}}},
      {"orders",
       msg::Orders{"D1", {{.order_id = "1"}}},
       {event::Orders{"D1", {{.order_id = "1"}}}}},
      {"positions",
       msg::Positions{"", {{.symbol = "AAPL"}}},
       {event::Positions{"", {{.symbol = "AAPL"}}}}},
      {"instruments",
       msg::Instruments{{{.symbol = "AAPL"}}},
       {event::Instruments{{{.symbol = "AAPL"}}}}},
      {"one price update per quote",
       msg::Quotes{{aapl, msft}},
       {event::PriceUpdate{aapl}, event::PriceUpdate{msft}}},
      {"no quotes, no event", msg::Quotes{}, {}},
      {"trades", msg::Trades{{msft}}, {event::PriceUpdate{msft}}},
      {"summaries never give an event", msg::Summaries{}, {}},
      {"destinations",
       msg::ShortLocateDestinations{{"LOCA"}},
       {event::ShortLocateDestinations{{"LOCA"}}}},
      {"locate update", msg::ShortLocateUpdate{r1}, {event::ShortLocateUpdate{r1}}},
      {"locate orders in list order",
       msg::ShortLocateOrders{{r1, r2}},
       {event::ShortLocateUpdate{r1}, event::ShortLocateUpdate{r2}}},
      {"no locate orders", msg::ShortLocateOrders{}, {}},
      {"routes",
       msg::DefaultRoutes{{{"D1", {{"STOCK", "ARCA"}}}}},
       {event::DefaultRoutes{{{"D1", {{"STOCK", "ARCA"}}}}}}},
      {"settings", msg::UserSettings{{{"a", "b"}}}, {event::UserSettings{{{"a", "b"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BrokerEvent> events;
    // The events are assigned inside the lambda so that the captured lines are only those written
    // by message_to_events.
    auto lines = debug_lines_of([&] { events = message_to_events(c.message); });
    EXPECT_EQ(events, c.expected);
    EXPECT_TRUE(lines.empty());
  }
}

// An Unhandled message gives no event, only one debug line with its type and its body dumped as
// JSON, keys sorted ("a" before "b") and non-ASCII text kept.
TEST(MessageToEvents, UnhandledGivesOnlyItsLine) {
  struct Case {
    msg::Unhandled message;
    std::string line;
  };
  // 250 x dump to 252 characters with their quotes; the cut to 200 leaves the opening quote and
  // 199 x, with no closing quote.
  const std::string long_text(250, 'x');
  const Case cases[] = {
      {{"HEARTBEAT", JsonValue::parse(R"({"b":[1,2.5],"a":"é"})")},
       R"([ws] Unhandled message type=HEARTBEAT body={"a":"é","b":[1,2.5]})"},
      {{"ORDERS", JsonValue()}, "[ws] Unhandled message type=ORDERS body=null"},
      // The body is cut to 200 characters: the opening quote and 199 x.
      {{"X", JsonValue(long_text)},
       "[ws] Unhandled message type=X body=\"" + std::string(199, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.type);
    std::vector<BrokerEvent> events;
    auto lines = debug_lines_of([&] { events = message_to_events(c.message); });
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

// A trade carries only last and timestamp: after the quote, the state keeps bid 189.5 and ask
// 189.52 but takes last 190.0 and timestamp 2, so the trade's zero bid and ask must not overwrite
// the earlier ones.
TEST(MessageToEvents, TradesKeepTheEarlierBidAndAskInTheState) {
  auto state = core::new_app_state();
  for (auto& e : message_to_events(msg::Quotes{
           {{.symbol = "AAPL", .bid = 189.5, .ask = 189.52, .last = 189.51, .timestamp = 1}}})) {
    core::apply_broker_event(state, std::move(e));
  }
  for (auto& e :
       message_to_events(msg::Trades{{{.symbol = "AAPL", .last = 190.0, .timestamp = 2}}})) {
    core::apply_broker_event(state, std::move(e));
  }
  EXPECT_EQ(state.prices.at("AAPL"),
            (core::PriceQuote{
                .symbol = "AAPL", .bid = 189.5, .ask = 189.52, .last = 190.0, .timestamp = 2}));
}

TEST(MessageToEvents, AnEmptyOrderBatchEmptiesTheCurrentAccountsOrders) {
  auto state = core::new_app_state();
  // Converts one message and applies its events to the shared state in the order they come.
  auto apply = [&](WsMessage message) {
    for (auto& e : message_to_events(std::move(message)))
      core::apply_broker_event(state, std::move(e));
  };
  // The numeric id 1001 becomes the current account "1001", so the following order batches for
  // "1001" belong to it.
  apply(msg::Accounts{DxTradeAccount{.id = 1001}, {DxTradeAccount{.id = 1001}}});
  apply(msg::Orders{"1001", {{.order_id = "1"}, {.order_id = "2"}}});
  ASSERT_EQ(state.orders.size(), 2u);
  // An empty batch replaces the account's orders instead of being skipped, so both earlier orders
  // go.
  apply(msg::Orders{"1001", {}});
  EXPECT_TRUE(state.orders.empty());
}

}  // namespace
}  // namespace orvantix::dxtrade
