// "place_order", "cancel_order", "close_position" and "close_symbol_position" against the
// scripted broker: what the back end receives, the texts of every path, refusals unchanged.
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/app/command_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using core::JsonValue;

// Builds a 500-share DAY limit order. The price key is added only when a non-null price is given,
// so the default leaves it out entirely.
JsonValue order_args(const std::string& symbol, const std::string& side,
                     JsonValue price = nullptr) {
  JsonValue args = {{"symbol", symbol},
                    {"side", side},
                    {"orderType", "LIMIT"},
                    {"quantity", 500},
                    {"tif", "DAY"}};
  if (!price.is_null()) args["price"] = price;
  return args;
}

// Instruments and positions to look symbols up in.
core::AppState lookup_state() {
  core::AppState state = state_with_account("ACC-1");
  // Two records share AAPL and the expected instrument is always "101", the first one. NOID has no
  // id, so an order for it carries "none" as its instrument.
  state.instruments = {
      {.id = "101", .symbol = "AAPL"},
      {.id = "102", .symbol = "AAPL"},  // a second record of the same symbol never wins
      {.id = "7", .symbol = "STRASSE"},
      {.symbol = "NOID"},
  };
  // Only the first position of a symbol is consulted. NVDA's first entry is flat, so its later 10
  // shares never make a sell closing.
  state.positions = {
      {.quantity = 100, .symbol = "AAPL"},
      {.quantity = -50, .symbol = "TSLA"},
      {.quantity = 0, .symbol = "NVDA"},
      {.quantity = 10, .symbol = "NVDA"},  // behind a flat one: never looked at
      {.symbol = "AMD"},                   // no quantity
      {.quantity = 5, .symbol = "STRASSE"},
  };
  return state;
}

class OrderCommands : public CommandTest {};

TEST_F(OrderCommands, PlaceOrderLooksUpTheInstrumentAndTheClosingEffect) {
  open_session(lookup_state());
  struct Case {
    const char* name;
    std::string symbol;
    std::string side;
    std::string effect;
    std::string instrument;
  };
  // An order is CLOSING when its side opposes the sign of the first position, whatever its size:
  // selling 500 against a long 100 still counts. The side must match exactly, so "sell" in small
  // letters is never closing. The symbol is matched upper-cased, so "aapl" finds AAPL. The sharp s
  // case finds instrument 7 and its position only if upper-casing is full and turns that symbol
  // into STRASSE.
  const Case cases[] = {
      {"a sell against a long position, larger than it", "aapl", "SELL", "CLOSING", "101"},
      {"a buy in the direction of the long position", "AAPL", "BUY", "none", "101"},
      {"a side spelt in small letters", "AAPL", "sell", "none", "101"},
      {"a buy against a short position", "TSLA", "BUY", "CLOSING", "none"},
      {"a sell in the direction of the short position", "TSLA", "SELL", "none", "none"},
      {"the first position of the symbol is flat", "NVDA", "SELL", "none", "none"},
      {"a position without a quantity", "AMD", "SELL", "none", "none"},
      {"full upper-casing: sharp s",
       "stra\xc3\x9f"
       "e",
       "SELL", "CLOSING", "7"},
      {"an instrument without an id", "noid", "BUY", "none", "none"},
      {"a symbol nothing knows", "ZZZ", "BUY", "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broker for each case, set into the open session, so calls() holds only this case's
    // order.
    broker = std::make_shared<ScriptedBroker>();
    gui->session.broker.set(broker);
    // The broker arguments are symbol, side, type, quantity, price, tif, effect and instrument,
    // all as strings, with the price 12.5 sent as "12.5".
    EXPECT_EQ(run("place_order", order_args(c.symbol, c.side, 12.5)), text_answer("placed"));
    // The back end gets the symbol as the page sent it.
    EXPECT_EQ(broker->calls(), (std::vector<BrokerCall>{{"place_order",
                                                         {c.symbol, c.side, "LIMIT", "500", "12.5",
                                                          "DAY", c.effect, c.instrument}}}));
  }
}

TEST_F(OrderCommands, PlaceOrderPriceAbsentOrNullIsNone) {
  open_session(lookup_state());
  JsonValue absent = order_args("AAPL", "BUY");
  JsonValue null_price = order_args("AAPL", "BUY");
  null_price["price"] = nullptr;
  ASSERT_EQ(run("place_order", absent), text_answer("placed"));
  ASSERT_EQ(run("place_order", null_price), text_answer("placed"));
  // Index 4 is the price, and an absent price and a JSON null price both reach the back end as
  // "none".
  for (const auto& call : broker->calls("place_order")) EXPECT_EQ(call.args.at(4), "none");
}

// The broker decides, not the snapshot: the order is refused after close_session even though the
// snapshot is kept.
TEST_F(OrderCommands, PlaceOrderWithoutASession) {
  // Before any connect, and after a disconnect with the snapshot kept.
  EXPECT_EQ(run("place_order", order_args("AAPL", "SELL")), refused("Not connected"));
  open_session(lookup_state());
  close_session();
  EXPECT_EQ(run("place_order", order_args("AAPL", "SELL")), refused("Not connected"));
  EXPECT_TRUE(broker->calls().empty());
}

TEST_F(OrderCommands, PlaceOrderArgumentErrorsStopBeforeTheBody) {
  open_session(lookup_state());
  JsonValue args = order_args("AAPL", "BUY");
  // A missing required key gives the full refusal text that names the key and the command.
  args.erase("tif");
  EXPECT_EQ(run("place_order", args), refused("invalid args `tif` for command `place_order`: "
                                              "command place_order missing required key tif"));
  args = order_args("AAPL", "BUY");
  // A quantity sent as the string "5" is refused. Only the start of that message is fixed, so the
  // parser's detail after it may vary.
  args["quantity"] = "5";
  auto reply = run("place_order", args);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("invalid args `quantity` for command `place_order`"))
      << reply.error();
  EXPECT_TRUE(broker->calls().empty());
}

TEST_F(OrderCommands, PlaceOrderPassesTheBackEndsRefusalUnchangedAndAlwaysPrintsIt) {
  open_session(lookup_state());
  broker->script([](ScriptedBroker::Script& s) {
    s.place_order = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      return std::unexpected(
          core::BrokerError::http("Order not sent: side must be \"BUY\" or \"SELL\", not \"buy\""));
    };
  });
  ::testing::internal::CaptureStderr();
  auto reply = run("place_order", order_args("AAPL", "buy", 1.0));
  std::string printed = ::testing::internal::GetCapturedStderr();
  const std::string text =
      "HTTP error: Order not sent: side must be \"BUY\" or \"SELL\", not \"buy\"";
  EXPECT_EQ(reply, refused(text));
  EXPECT_NE(printed.find("[order] FAILED: " + text + "\n"), std::string::npos) << printed;
}

TEST_F(OrderCommands, ABrokerCallThatDoesNotCompleteIsAJoinError) {
  open_session(lookup_state());
  broker->script([](ScriptedBroker::Script& s) {
    s.place_order = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      // A broker call that throws instead of returning becomes the reply "Task join error: " with
      // the exception's message, and the exception does not escape run.
      throw std::runtime_error("worker lost");
    };
  });
  EXPECT_EQ(run("place_order", order_args("AAPL", "BUY", 1.0)),
            refused("Task join error: worker lost"));
}

TEST_F(OrderCommands, CancelOrderNeedsABrokerFirstThenACurrentAccount) {
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "C1"}}), refused("Not connected"));
  // A session with the empty new_app_state has a broker but no current account, so the account
  // check fails only after the broker check passes.
  open_session(core::new_app_state());
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "C1"}}), refused("No account ID available"));
  // Setting the snapshot after the session opened is enough, because the account is read when the
  // command runs.
  gui->app_state.set(state_with_account("ACC-1"));
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "C1"}}), text_answer("cancelled"));
  // The cancel call takes the account id first, then the order chain id.
  EXPECT_EQ(broker->calls(), (std::vector<BrokerCall>{{"cancel_order", {"ACC-1", "C1"}}}));

  broker->script([](ScriptedBroker::Script& s) {
    s.cancel_order = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      return std::unexpected(core::BrokerError::config("Invalid order ID: C1"));
    };
  });
  // Config errors come back with the prefix "config error: ", followed by the back end's text
  // unchanged.
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "C1"}}),
            refused("config error: Invalid order ID: C1"));
}

TEST_F(OrderCommands, ClosePositionPassesItsArgumentsAndAnswersUnchanged) {
  EXPECT_EQ(run("close_position", {{"positionCode", "P1"}, {"symbol", "aapl"}}),
            refused("Not connected"));
  // close_position needs only a broker, with no snapshot or account. The symbol "aapl" is sent as
  // typed, without upper-casing.
  gui->session.broker.set(broker);  // no snapshot needed
  EXPECT_EQ(run("close_position", {{"positionCode", "P1"}, {"symbol", "aapl"}}),
            text_answer("closed"));
  EXPECT_EQ(broker->calls(), (std::vector<BrokerCall>{{"close_position", {"P1", "aapl"}}}));
  broker->script([](ScriptedBroker::Script& s) {
    s.close_position = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      return std::unexpected(
          core::BrokerError::config("close_position not supported; place a closing order"));
    };
  });
  EXPECT_EQ(run("close_position", {{"positionCode", "P1"}, {"symbol", "AAPL"}}),
            refused("config error: close_position not supported; place a closing order"));
}

class CloseSymbolPosition : public CommandTest {
 protected:
  // One long position of AAPL, one short of TSLA, and the AAPL position's code for closes by code.
  void open_positions(double aapl = 100) {
    core::AppState state = state_with_account("ACC-1");
    // AAPL carries the position code P-AAPL so the tests below can also close it by code.
    state.positions = {{.position_key = core::PositionKey{.position_code = "P-AAPL"},
                        .quantity = aapl,
                        .symbol = "AAPL"},
                       {.quantity = -30, .symbol = "TSLA"}};
    open_session(state);
  }
  CommandReply close(const std::string& symbol, double fraction) {
    return run("close_symbol_position", {{"symbol", symbol}, {"fraction", fraction}});
  }
  // The amounts of the closing orders the back end received, in order.
  std::vector<std::string> sent_amounts() {
    std::vector<std::string> amounts;
    // Index 3 of a place_order call is the quantity.
    for (const auto& call : broker->calls("place_order")) amounts.push_back(call.args.at(3));
    return amounts;
  }
};

TEST_F(CloseSymbolPosition, AmountsAndSides) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double quantity;
    double fraction;
    const char* side;
    const char* amount;
  };
  // Each expected amount is |quantity| × fraction rounded up, at least 1 and at most |quantity|.
  // 101 × 0.5 = 50.5 gives 51, 0 and -2 give 1, and 1.5 is capped at 250. A NaN fraction behaves
  // like zero. 7.5 × 1.0 rounds up to 8 and is capped back to 7.5, and 0.4 stays 0.4. Long
  // positions sell and short ones buy, always at MARKET with no price, as CLOSING, with no
  // instrument because none is in the snapshot.
  const Case cases[] = {
      {100, 1.0, "SELL", "100"}, {100, 0.5, "SELL", "50"},  {101, 0.5, "SELL", "51"},
      {-3, 0.5, "BUY", "2"},     {1, 0.5, "SELL", "1"},     {0.4, 0.5, "SELL", "0.4"},
      {250, 0, "SELL", "1"},     {250, 1.5, "SELL", "250"}, {-7.5, 1.0, "BUY", "7.5"},
      {250, -2, "SELL", "1"},    {250, kNaN, "SELL", "1"},  {0.4, kNaN, "SELL", "0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quantity << " x " << c.fraction);
    // Each case needs its own broker and session, since a close still on its way would block or
    // shrink the next case's close of AAPL.
    broker = std::make_shared<ScriptedBroker>();
    core::AppState state = state_with_account("ACC-1");
    state.positions = {{.quantity = c.quantity, .symbol = "AAPL"}};
    open_session(state);
    EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", c.fraction}}),
              text_answer("placed"));
    EXPECT_EQ(broker->calls(), (std::vector<BrokerCall>{{"place_order",
                                                         {"AAPL", c.side, "MARKET", c.amount,
                                                          "none", "DAY", "CLOSING", "none"}}}));
  }
}

TEST_F(CloseSymbolPosition, FindsThePositionBySymbolOrCodeAndSendsALimitWhenPriced) {
  core::AppState state = state_with_account("ACC-1");
  state.instruments = {{.id = "101", .symbol = "AAPL"}, {.id = "202", .symbol = "MSFT"}};
  // MSFT is found by its position code because that entry has no symbol. Of the two AAPL entries
  // only the first, 100, is closed.
  state.positions = {
      {.position_key = core::PositionKey{.position_code = "MSFT"}, .quantity = -20},  // no symbol
      {.quantity = 100, .symbol = "AAPL"},
      {.quantity = 30, .symbol = "AAPL"},
  };
  open_session(state);
  EXPECT_EQ(
      run("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 1.0}, {"price", 187.25}}),
      text_answer("placed"));
  // Any given price, even 0, turns the order into a LIMIT at that price. Half of the short 20 is
  // 10 bought. Here the symbol is sent upper-cased and the instrument id is looked up.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "msft"}, {"fraction", 0.5}, {"price", 0}}),
            text_answer("placed"));
  EXPECT_EQ(
      broker->calls(),
      (std::vector<BrokerCall>{
          {"place_order", {"AAPL", "SELL", "LIMIT", "100", "187.25", "DAY", "CLOSING", "101"}},
          {"place_order", {"MSFT", "BUY", "LIMIT", "10", "0", "DAY", "CLOSING", "202"}},
      }));
}

TEST_F(CloseSymbolPosition, TextsWhenNothingCanBeClosed) {
  // With no session or snapshot yet, the first answer is "Not connected".
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 1.0}}),
            refused("Not connected"))
      << "no snapshot yet";
  core::AppState state = state_with_account("ACC-1");
  state.positions = {
      {.quantity = 0, .symbol = "AAPL"}, {.quantity = 100, .symbol = "AAPL"}, {.symbol = "AMD"}};
  open_session(state);
  // The refusal texts quote the symbol as typed. The first AAPL entry is flat, so the later 100 is
  // never used, and AMD without a quantity counts as zero.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "tsla"}, {"fraction", 1.0}}),
            refused("No position found for tsla"));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 1.0}}),
            refused("Position for aapl has zero quantity"));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "amd"}, {"fraction", 1.0}}),
            refused("Position for amd has zero quantity"));
  // After "disconnect" the snapshot's checks still come first.
  state.positions = {{.quantity = 100, .symbol = "AAPL"}};
  gui->app_state.set(state);
  // After close_session the snapshot's lookups still run first. An unknown symbol is refused by
  // name, and only a position that could be closed reaches the missing-broker refusal.
  close_session();
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "tsla"}, {"fraction", 1.0}}),
            refused("No position found for tsla"));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 1.0}}),
            refused("Not connected"));
  EXPECT_TRUE(broker->calls().empty());
}

TEST_F(CloseSymbolPosition, PassesTheBackEndsRefusalUnchanged) {
  core::AppState state = state_with_account("ACC-1");
  state.positions = {{.quantity = 100, .symbol = "AAPL"}};
  open_session(state);
  broker->script([](ScriptedBroker::Script& s) {
    s.place_order = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      return std::unexpected(core::BrokerError::config("Invalid limit price: -1"));
    };
  });
  // A negative price passes the command's checks, and the back end's refusal comes back unchanged.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}, {"price", -1}}),
            refused("config error: Invalid limit price: -1"));
}

// ---- Closes that overlap --------------------------------------------------------------------

TEST_F(CloseSymbolPosition, ASecondCloseWhileTheFirstIsOnItsWaySendsNothing) {
  open_positions();
  // The gate holds place_order inside the broker until it is opened. wait_arrived makes sure the
  // first close has reached the back end before the second one is tried.
  auto gate = broker->hold("place_order");
  auto promise = std::make_shared<std::promise<CommandReply>>();
  Responder respond = [promise](CommandReply reply) { promise->set_value(std::move(reply)); };
  ASSERT_TRUE(dispatch_command(context, "close_symbol_position",
                               {{"symbol", "AAPL"}, {"fraction", 1.0}}, respond));
  ASSERT_TRUE(gate->wait_arrived(1, kAnswerTimeout));

  // The double click: the first order is still with the back end.
  EXPECT_EQ(close("AAPL", 1.0), refused("A close of AAPL is already on its way"));
  EXPECT_EQ(close("AAPL", 0.5), refused("A close of AAPL is already on its way"));
  gate->open();
  auto first = promise->get_future();
  ASSERT_EQ(first.wait_for(kAnswerTimeout), std::future_status::ready);
  EXPECT_EQ(first.get(), text_answer("placed"));
  // Accepted and not yet reported back: still on its way.
  EXPECT_EQ(close("aapl", 1.0), refused("A close of aapl is already on its way"));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"100"}));
  // Another position is closed as before.
  EXPECT_EQ(close("TSLA", 1.0), text_answer("placed"));
  EXPECT_EQ(
      broker->calls("place_order").back().args,
      (std::vector<std::string>{"TSLA", "BUY", "MARKET", "30", "none", "DAY", "CLOSING", "none"}));
}

TEST_F(CloseSymbolPosition, PartCloseAfterPartCloseTakesWhatIsLeftAndNoMore) {
  struct Case {
    const char* name;
    double position;
    std::vector<double> fractions;
    std::vector<const char*> answers;  // an amount sent, or "" for the refusal
  };
  // The fraction applies to the snapshot's position, and the amount is capped at what is not yet
  // on its way. For 101: a half is 51, the second half is 51 capped to 50, and then nothing is
  // left. For -3: 2, then 2 capped to 1.
  const Case cases[] = {
      {"two halves, then nothing", 100, {0.5, 0.5, 0.5}, {"50", "50", ""}},
      {"an odd position's halves", 101, {0.5, 0.5, 1.0}, {"51", "50", ""}},
      {"a half, then the rest", 100, {0.5, 1.0, 0.5}, {"50", "50", ""}},
      {"a short position", -3, {0.5, 0.5, 0.5}, {"2", "1", ""}},
      {"less than a share", 0.4, {0.5, 1.0}, {"0.4", ""}},
      {"a share's half rounds up to the whole", 1, {0.5, 0.5}, {"1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker = std::make_shared<ScriptedBroker>();
    core::AppState state = state_with_account("ACC-1");
    state.positions = {{.quantity = c.position, .symbol = "AAPL"}};
    open_session(state);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.fractions.size(); ++i) {
      SCOPED_TRACE(i);
      // An empty expected answer marks a close that must be refused.
      if (*c.answers[i] == '\0') {
        EXPECT_EQ(close("AAPL", c.fractions[i]), refused("A close of AAPL is already on its way"));
      } else {
        EXPECT_EQ(close("AAPL", c.fractions[i]), text_answer("placed"));
        expected.push_back(c.answers[i]);
      }
    }
    EXPECT_EQ(sent_amounts(), expected);
  }
}

// A refused order adds nothing on its way, so the first 100 does not count. A call that threw may
// still have sent its order, so its 50 stays counted and the final full close sends only the
// remaining 50.
TEST_F(CloseSymbolPosition, ARefusedCloseCountsForNothingALostOneStaysCounted) {
  open_positions();
  broker->script([](ScriptedBroker::Script& s) {
    s.place_order = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      return std::unexpected(core::BrokerError::config("Invalid limit price: -1"));
    };
  });
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}, {"price", -1}}),
            refused("config error: Invalid limit price: -1"));
  // The job that never answered may have sent its order.
  broker->script([](ScriptedBroker::Script& s) {
    s.place_order = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      throw std::runtime_error("worker lost");
    };
  });
  EXPECT_EQ(close("AAPL", 0.5), refused("Task join error: worker lost"));
  broker->script([](ScriptedBroker::Script& s) {
    s.place_order = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      return std::string("placed");
    };
  });
  EXPECT_EQ(close("AAPL", 1.0), text_answer("placed"));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"100", "50", "50"}));
}

TEST_F(CloseSymbolPosition, AnOrderNeverReportedStopsCountingAfterTheTimeOut) {
  auto settings = std::make_shared<SessionSettings>();
  // With a 100 ms timeout, the 150 ms sleep lets the unreported first close stop counting, so a
  // second full 100 is sent.
  settings->close_pending_timeout = std::chrono::milliseconds(100);
  context.settings = settings;
  open_positions();
  EXPECT_EQ(close("AAPL", 1.0), text_answer("placed"));
  EXPECT_EQ(close("AAPL", 1.0), refused("A close of AAPL is already on its way"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(close("AAPL", 1.0), text_answer("placed"));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"100", "100"}));
}

// A hand-placed BUY of 500 does not oppose the long AAPL, so it is not counted. The SELL of 60 is
// closing and leaves 40 for the close. The BUY of 500 against TSLA's short 30 is more than the
// position, so nothing is left.
TEST_F(CloseSymbolPosition, ClosingOrdersPlacedByHandCountTheirAmountOthersDoNot) {
  open_positions();
  JsonValue sell = order_args("AAPL", "SELL", 190.0);
  sell["quantity"] = 60;
  JsonValue buy = order_args("AAPL", "BUY", 180.0);
  EXPECT_EQ(run("place_order", buy), text_answer("placed"));
  EXPECT_EQ(run("place_order", sell), text_answer("placed"));
  EXPECT_EQ(close("AAPL", 1.0), text_answer("placed"));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"500", "60", "40"}));
  // A closing order larger than the position is sent as asked, and leaves nothing to close.
  EXPECT_EQ(run("place_order", order_args("TSLA", "BUY")), text_answer("placed"));
  EXPECT_EQ(close("TSLA", 1.0), refused("A close of TSLA is already on its way"));
}

// An order the trader sends before the snapshot shows the position it will meet (a fill not yet
// in the positions, a stale list) still takes that position off once it works: it counts on its
// way by its side, whatever the position looked like.
TEST_F(CloseSymbolPosition,
       AnOrderSentWhileNoPositionIsShownCountsAgainstTheCloseOfThePositionItMeets) {
  // With no position shown, the sell of 40 goes out with effect "none". It still counts by its
  // side, so once the snapshot shows a long 100 the close sends only 60.
  core::AppState state = state_with_account("ACC-1");
  open_session(state);
  JsonValue sell = order_args("AAPL", "SELL", 190.0);
  sell["quantity"] = 40;
  EXPECT_EQ(run("place_order", sell), text_answer("placed"));
  EXPECT_EQ(broker->calls("place_order").back().args.at(6), "none") << "no position to close yet";
  state.positions = {{.quantity = 100, .symbol = "AAPL"}};
  gui->app_state.set(state);
  EXPECT_EQ(close("AAPL", 1.0), text_answer("placed"));
  EXPECT_EQ(sent_amounts(), (std::vector<std::string>{"40", "60"}));
}

// The back end closes the whole position it holds, which the snapshot may not show: until its
// report, nothing else of that symbol goes, and a position the snapshot does not hold at all
// blocks either side.
TEST_F(CloseSymbolPosition, AClosePositionCountsAsTheWholePositionTheBackEndHolds) {
  open_positions();
  // A close_position counts as the whole position the back end holds, so even a half close of AAPL
  // is refused until it is reported.
  EXPECT_EQ(run("close_position", {{"positionCode", "P-AAPL"}, {"symbol", "AAPL"}}),
            text_answer("closed"));
  EXPECT_EQ(close("AAPL", 0.5), refused("A close of AAPL is already on its way"))
      << "the back end may hold more than the snapshot's 100";

  // MSFT is not in the snapshot, yet its close_position blocks a repeat of the same command. It
  // also blocks a later order close of a short MSFT, and the tracking ignores case ("msft" against
  // "MSFT").
  EXPECT_EQ(run("close_position", {{"positionCode", "P-MSFT"}, {"symbol", "msft"}}),
            text_answer("closed"));
  EXPECT_EQ(run("close_position", {{"positionCode", "P-MSFT"}, {"symbol", "msft"}}),
            refused("A close of msft is already on its way"));
  core::AppState state = state_with_account("ACC-1");
  state.positions = {{.quantity = -10, .symbol = "MSFT"}};
  gui->app_state.set(state);
  EXPECT_EQ(close("MSFT", 1.0), refused("A close of MSFT is already on its way"));
  EXPECT_TRUE(broker->calls("place_order").empty());
}

TEST_F(CloseSymbolPosition, ClosePositionGoesOnlyWhileNothingIsOnItsWay) {
  open_positions();
  // With a half already on its way, close_position is refused, because the back end would close
  // the whole position on top of that half.
  EXPECT_EQ(close("AAPL", 0.5), text_answer("placed"));
  // The back end would close the whole position on top of the half already sent.
  EXPECT_EQ(run("close_position", {{"positionCode", "P-AAPL"}, {"symbol", "AAPL"}}),
            refused("A close of AAPL is already on its way"));
  EXPECT_EQ(run("close_position", {{"positionCode", "P-TSLA"}, {"symbol", "tsla"}}),
            text_answer("closed"));
  EXPECT_EQ(run("close_position", {{"positionCode", "P-TSLA"}, {"symbol", "tsla"}}),
            refused("A close of tsla is already on its way"));
  EXPECT_EQ(close("TSLA", 0.5), refused("A close of TSLA is already on its way"));
  // Only the first TSLA close_position reaches the back end; the repeat and the order close are
  // both refused before it.
  EXPECT_EQ(broker->calls("close_position"),
            (std::vector<BrokerCall>{{"close_position", {"P-TSLA", "tsla"}}}));

  // A back end that refuses it leaves the position free to close by order.
  broker->script([](ScriptedBroker::Script& s) {
    s.close_position = [](const BrokerCall&) -> core::BrokerResult<std::string> {
      return std::unexpected(
          core::BrokerError::config("Use close_symbol_position for AAPL instead"));
    };
  });
  // The new session opened here leaves none of the earlier half close on its way. After the back
  // end refuses close_position, nothing is counted for AAPL and the full 100 goes by order.
  open_positions();
  EXPECT_EQ(run("close_position", {{"positionCode", "P-AAPL"}, {"symbol", "AAPL"}}),
            refused("config error: Use close_symbol_position for AAPL instead"));
  EXPECT_EQ(close("AAPL", 1.0), text_answer("placed"));
  EXPECT_EQ(broker->calls("place_order").back().args.at(3), "100");
}

}  // namespace
}  // namespace orvantix::app::testing
