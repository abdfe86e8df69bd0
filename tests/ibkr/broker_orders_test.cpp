// Tests of IBKR order placement and cancellation against the fake gateway.
#include "ibkr/broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>

#include "tests/ibkr/ibkr_fixture.hpp"

namespace orvantix::ibkr {
namespace {

using namespace std::chrono_literals;
using fakes::TwsRequest;
using fakes::TwsSession;
using fixture::IbkrTest;
using ::testing::HasSubstr;

// These constants probe non-finite values. Infinity is greater than zero, so a positivity check
// alone would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Helper that places every order for AAPL and leaves the last two request fields unset.
class IbkrPlaceOrder : public IbkrTest {
 protected:
  core::BrokerResult<core::PlacedOrder> place(const std::string& side, const std::string& type,
                                              double quantity, std::optional<double> price,
                                              const std::string& tif = "DAY") {
    return broker().place_order(
        {"AAPL", side, type, quantity, price, tif, std::nullopt, std::nullopt});
  }
};

TEST_F(IbkrPlaceOrder, BadOrdersAreRefusedBeforeAnythingIsSentConnectedOrNot) {
  // The cases show the order of the checks. A bad side wins over an otherwise valid limit order,
  // and a missing limit price is reported before the price's value. Case matters for both side and
  // type.
  struct Case {
    const char* side;
    const char* type;
    double quantity;
    std::optional<double> price;
    const char* text;
  } cases[] = {
      // A side that is not exactly BUY or SELL would otherwise go out as a sell.
      {"sell", "MARKET", 1, {}, "Unsupported order side: sell"},
      {"SSHORT", "MARKET", 1, {}, "Unsupported order side: SSHORT"},
      {"", "MARKET", 1, {}, "Unsupported order side: "},
      {"buy", "LIMIT", 1, 10.0, "Unsupported order side: buy"},
      {"BUY", "LIMIT", 1, {}, "Limit price required for LIMIT orders"},
      {"BUY", "STOP", 1, 10.0, "Unsupported order type: STOP"},
      {"BUY", "market", 1, {}, "Unsupported order type: market"},
      {"BUY", "LIMIT", 1, 0.0, "Invalid limit price: 0"},
      {"SELL", "LIMIT", 1, -2.5, "Invalid limit price: -2.5"},
      {"BUY", "LIMIT", 1, kNaN, "Invalid limit price: nan"},
      {"BUY", "LIMIT", 1, kInf, "Invalid limit price: inf"},
      {"BUY", "MARKET", 0, {}, "Invalid order quantity: 0"},
      {"SELL", "MARKET", -5, {}, "Invalid order quantity: -5"},
      {"BUY", "MARKET", kNaN, {}, "Invalid order quantity: nan"},
      {"BUY", "LIMIT", kInf, 10.0, "Invalid order quantity: inf"},
  };
  ASSERT_TRUE(open());
  // The same table runs again after disconnect and must give identical errors. Validation
  // therefore comes before the client check, which would otherwise answer "IBKR client
  // disconnected".
  for (bool connected : {true, false}) {
    if (!connected) broker().disconnect();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.side) + " " + c.type + (connected ? "" : " (disconnected)"));
      auto placed = place(c.side, c.type, c.quantity, c.price);
      ASSERT_FALSE(placed.has_value());
      EXPECT_EQ(placed.error(), core::BrokerError::config(c.text));
    }
  }
  // Message 3 is the order request, and no refused order, connected or not, may have produced one.
  EXPECT_FALSE(gateway_.wait_for(3, 0ms).has_value()) << "a refused order reached TWS";
  // display() puts "config error: " in front of the text.
  EXPECT_EQ(place("BUY", "LIMIT", 1, {}).error().display(),
            "config error: Limit price required for LIMIT orders");
}

TEST_F(IbkrPlaceOrder, OrdersGoOutWithTheMappedFieldsUnderConsecutiveIds) {
  // Each row pairs a request with the wire fields expected. MARKET goes out as MKT with an empty
  // lmtPrice even when a price is given, and a lower-case or empty tif falls back to DAY.
  struct Case {
    const char* side;
    const char* type;
    double quantity;
    std::optional<double> price;
    const char* tif;
    // On the wire:
    const char* action;
    const char* order_type;
    const char* lmt_price;
    const char* wire_tif;
    const char* total_quantity;
  } cases[] = {
      {"BUY", "MARKET", 100, {}, "DAY", "BUY", "MKT", "", "DAY", "100"},
      {"SELL", "LIMIT", 2.5, 187.25, "GTC", "SELL", "LMT", "187.25", "GTC", "2.5"},
      {"BUY", "LIMIT", 1, 10.0, "IOC", "BUY", "LMT", "10.0", "IOC", "1"},
      {"SELL", "MARKET", 3, 99.0, "gtc", "SELL", "MKT", "", "DAY",
       "3"},  // a market order ignores the price
      {"BUY", "MARKET", 1, {}, "", "BUY", "MKT", "", "DAY", "1"},
  };
  ASSERT_TRUE(open());
  // nth selects the nth order request the gateway has recorded, so each case reads its own
  // message.
  int nth = 0;
  std::optional<int> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.tif);
    auto placed = place(c.side, c.type, c.quantity, c.price, c.tif);
    ASSERT_TRUE(placed.has_value()) << placed.error().display();
    auto request = gateway_.wait_for(3, 2000ms, ++nth);
    ASSERT_TRUE(request.has_value());
    int id = std::stoi(request->field("orderId"));
    // The reply text and key are built from the id actually sent, so the broker's answer must
    // agree with the wire.
    EXPECT_EQ(*placed, core::PlacedOrder("Order " + std::to_string(id) + " submitted", key(id)));
    if (previous) {
      // Ids are consecutive: each placement takes the next id after the previous one.
      EXPECT_EQ(id, *previous + 1);
    }
    previous = id;
    EXPECT_EQ(request->decode_error, "");
    EXPECT_EQ(request->field("symbol"), "AAPL");
    EXPECT_EQ(request->field("secType"), "STK");
    EXPECT_EQ(request->field("exchange"), "SMART");
    EXPECT_EQ(request->field("currency"), "USD");
    EXPECT_EQ(request->field("action"), c.action);
    EXPECT_EQ(request->field("orderType"), c.order_type);
    // Prices go out as decimal text, 187.25 as "187.25" and 10.0 as "10.0". Quantities lose a zero
    // fraction, so 100 becomes "100" while 2.5 stays "2.5".
    EXPECT_EQ(request->field("lmtPrice"), c.lmt_price);
    EXPECT_EQ(request->field("tif"), c.wire_tif);
    EXPECT_EQ(request->field("totalQuantity"), c.total_quantity);
    // No account switch happens here, so every order carries the current account, DU111.
    EXPECT_EQ(request->field("account"), "DU111");
  }
}

// place_order waits, within its own limit, for TWS's first word on the order.
TEST_F(IbkrPlaceOrder, AnErrorThatRefusesTheOrderBeforeItsFirstStatusIsTheAnswer) {
  using Answer = std::function<void(TwsSession&, int)>;
  // Each helper returns an answer to send when the order arrives, given that order's id. A case's
  // answers are sent in order within one handler call.
  auto status_of = [](std::string word) {
    return [word](TwsSession& s, int id) { s.send(fakes::tws_messages::order_status({id, word})); };
  };
  auto status = status_of("Submitted");
  auto open_of = [](std::string word) {
    return [word](TwsSession& s, int id) {
      s.send(fakes::tws_messages::open_order({.order_id = id,
                                              .contract = {.con_id = 1, .symbol = "AAPL"},
                                              .order_type = "MKT",
                                              .account = "DU111",
                                              .status = word},
                                             s.server_version()));
    };
  };
  auto error = [](int code, std::string text) {
    return [code, text](TwsSession& s, int id) {
      s.send(fakes::tws_messages::error(id, code, text, s.server_version()));
    };
  };
  // If refusal is set, place_order must fail with "Order 40 refused: " followed by that text. If
  // neither refusal nor fate_unknown is set, it must succeed with "Order 40 submitted".
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::optional<std::string> refusal;  // none: "Order N submitted"
    bool fate_unknown = false;           // sent, and no word on it before the connection went
  } cases[] = {
      {"acknowledged", {status}, std::nullopt},
      {"rejected",
       {error(201, "Order rejected - reason:no trading permissions")},
       "TWS error 201: Order rejected - reason:no trading permissions"},
      {"pacing",
       {error(100, "Max rate of messages per second has been exceeded")},
       "TWS error 100: Max rate of messages per second has been exceeded"},
      // Refusals TWS sends alone, with nothing more about the order.
      {"read-only API",
       {error(321,
              "Error validating request:-'bN' : cause - The API interface is currently in "
              "Read-Only mode.")},
       "TWS error 321: Error validating request:-'bN' : cause - The API interface is currently "
       "in Read-Only mode."},
      {"size below the minimum",
       {error(388, "Order size 0.5 is smaller than the minimum required size of 1.")},
       "TWS error 388: Order size 0.5 is smaller than the minimum required size of 1."},
      {"a warning, then acknowledged",
       {error(399, "Order Message: warning"), status},
       std::nullopt},
      {"shares being located, then acknowledged",
       {error(404, "Shares for this order are not immediately available for short sale."), status},
       std::nullopt},
      {"two warnings, then acknowledged",
       {error(2109, "Order Event Warning: Attribute 'Outside Regular Trading Hours' is ignored"),
        error(10349, "Order TIF was set to DAY based on order preset."), status},
       std::nullopt},
      {"a warning and no more word in time", {error(399, "Order Message: warning")}, std::nullopt},
      // After its first status the order is TWS's: its end shows in its row.
      {"rejected after its acknowledgement",
       {status, error(201, "Order rejected - reason:margin")},
       std::nullopt},
      {"no word in time", {}, std::nullopt},
      {"filled at once", {status_of("Filled")}, std::nullopt},
      // Its open order acknowledges it as a status does: a refusal after it answers a later
      // request.
      {"its open order, then a price refusal",
       {open_of("Submitted"), error(110, "The price does not conform"), status},
       std::nullopt},
      {"inactive in its open order", {open_of("Inactive")}, "TWS reports it Inactive"},
      // A first status that ends the order is a refusal; TWS's reason may follow it.
      {"inactive, then rejected",
       {status_of("Inactive"), error(201, "Order rejected - reason:no trading permissions")},
       "TWS error 201: Order rejected - reason:no trading permissions"},
      {"cancelled, then its notice",
       {status_of("Cancelled"), error(202, "Order Canceled - reason:")},
       "TWS error 202: Order Canceled - reason:"},
      {"inactive with no reason", {status_of("Inactive")}, "TWS reports it Inactive"},
      {"api-cancelled, then a warning",
       {status_of("ApiCancelled"), error(399, "Order Message: warning")},
       "TWS reports it ApiCancelled"},
      {"the connection lost before any word",
       {[](TwsSession& s, int) { s.close(); }},
       std::nullopt,
       true},
      {"the connection lost after its status",
       {status, [](TwsSession& s, int) { s.close(); }},
       std::nullopt},
  };
  IbkrSettings settings = fixture::fast_settings();
  // place_answer_wait bounds how long place_order waits for the first word. At 200 ms the
  // no-answer cases end quickly, and they still count as submitted.
  settings.place_answer_wait = 200ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh gateway whose next valid id is 40, so each placement is order 40 on
    // a new connection and no case can see another's messages.
    fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {"DU111"}, .next_valid_id = 40});
    // The handler fires on the order request and sends the case's answers with the order id the
    // request carried.
    gateway.on(3, [answers = c.answers](TwsSession& s, const TwsRequest& r) {
      for (const auto& answer : answers) answer(s, std::stoi(r.field("orderId")));
    });
    auto opened = ibkr_connect(fixture::config_for(gateway), settings);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto placed = opened->broker->place_order({"AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}});
    // Only a connection lost before any word leaves the order's fate unknown, and the error then
    // says the order was sent and may be working.
    if (c.fate_unknown) {
      ASSERT_FALSE(placed.has_value()) << placed->text;
      EXPECT_TRUE(placed.error().fate_unknown());
      EXPECT_THAT(placed.error().text(),
                  ::testing::StartsWith(
                      "No answer from TWS/Gateway: order 40 was sent and may be working ("));
    } else if (c.refusal) {
      ASSERT_FALSE(placed.has_value()) << placed->text;
      // A refusal is a config error, not a fate-unknown one, because TWS has said what became of
      // the order.
      EXPECT_EQ(placed.error(), core::BrokerError::config("Order 40 refused: " + *c.refusal));
      EXPECT_FALSE(placed.error().fate_unknown());
    } else {
      ASSERT_TRUE(placed.has_value()) << placed.error().display();
      EXPECT_EQ(placed->text, "Order 40 submitted");
      // The order key combines this connection's client id with TWS's id 40.
      EXPECT_EQ(placed->order_id,
                ibkr_order_key(static_cast<IbkrBroker&>(*opened->broker).client_id(), 40, 0));
    }
    opened->broker->disconnect();
  }
}

// A client that lists every client's open orders, as the refresh does, must place above every
// order id it has been shown, whatever nextValidId says: TWS refuses an id it has shown (103).
TEST_F(IbkrPlaceOrder, NewOrdersGoAboveEveryOrderIdShownWhicheverClientsItIs) {
  // nextValidId is 1000, but another client's orders already hold 1000 and 1003.
  fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {"DU111"}, .next_valid_id = 1000});
  // From here on the gateway refuses an order id it has already seen, so a reused id would fail
  // the placement.
  gateway.refuse_duplicate_order_ids();
  const auto another_programs = [](int id) {
    return fakes::FakeOrder{.order_id = id,
                            .contract = {.con_id = 272093, .symbol = "MSFT"},
                            .quantity = "50",
                            .lmt_price = "400",
                            .account = "DU111",
                            .client_id = 7,
                            .perm_id = 5000 + id};
  };
  // The second list gives order 1003 a Submitted status, and both orders belong to client 7.
  gateway.set_orders(
      {another_programs(1000), another_programs(1003)},
      {{.order_id = 1003, .status = "Submitted", .remaining = "50", .client_id = 7}});
  auto opened = ibkr_connect(fixture::config_for(gateway), fixture::fast_settings());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const core::OrderRequest buy{"AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}};

  auto first = opened->broker->place_order(buy);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // 1004 is one above 1003, the highest id shown during the open, even though nextValidId said
  // 1000.
  EXPECT_EQ(first->text, "Order 1004 submitted");

  // The other program places again; the next refresh shows its order.
  gateway.set_orders({another_programs(1000), another_programs(1003), another_programs(1010)});
  // The refresh through get_orders shows the new order 1010, so the next placement must use 1011,
  // one above it.
  ASSERT_TRUE(opened->broker->get_orders().has_value());
  auto second = opened->broker->place_order(buy);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->text, "Order 1011 submitted");
  opened->broker->disconnect();
}

TEST_F(IbkrPlaceOrder, AfterASwitchOrdersCarryTheNewAccountAndUnknownAccountsAreRefused) {
  ASSERT_TRUE(open());
  auto refused = broker().switch_account("DU999");
  ASSERT_FALSE(refused.has_value());
  // An account outside the managed list is refused, and the current account stays the same: the
  // first order below still goes to DU111.
  EXPECT_EQ(refused.error(), core::BrokerError::config("Account DU999 is not a managed account"));
  ASSERT_TRUE(place("BUY", "MARKET", 1, {}).has_value());
  ASSERT_TRUE(broker().switch_account("DU222").has_value());
  ASSERT_TRUE(place("BUY", "MARKET", 1, {}).has_value());
  // The third argument picks the first and the second order request the gateway recorded.
  auto first = gateway_.wait_for(3, 2000ms, 1);
  auto second = gateway_.wait_for(3, 2000ms, 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->field("account"), "DU111");
  EXPECT_EQ(second->field("account"), "DU222");
}

TEST_F(IbkrPlaceOrder, ALostConnectionIsAFailedPlacement) {
  ASSERT_TRUE(open());
  gateway_.close_sessions();
  // Polling until the broker sees the closed socket makes sure the placement below meets a dead
  // connection rather than racing the close.
  ASSERT_TRUE(fixture::eventually([&] { return !broker().connection_alive(); }));
  auto placed = place("BUY", "MARKET", 1, {});
  ASSERT_FALSE(placed.has_value());
  EXPECT_THAT(placed.error().text(),
              ::testing::StartsWith("Failed to place order: No connection to TWS/Gateway"));
}

using IbkrCancelOrder = IbkrTest;

TEST_F(IbkrCancelOrder, OnlyA32BitDecimalIdIsSent) {
  ASSERT_TRUE(open());
  // Refused forms: empty, a sign alone, spaces anywhere, values outside the int32 range, doubled
  // signs and hex.
  for (const char* text : {"abc", "", "+", "-", "1 2", " 5", "5 ", "2147483648", "-2147483649",
                           "+-5", "--5", "0x10"}) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    auto cancelled = broker().cancel_order("DU111", text);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(),
              core::BrokerError::config(std::string("Invalid order ID: ") + text));
  }
  // Message 4 is the cancel request, and none may be sent for a refused id.
  EXPECT_FALSE(gateway_.wait_for(4, 0ms).has_value());
  struct Case {
    const char* text;
    const char* id;
  } accepted[] = {{"+5", "5"}, {"012", "12"}, {"-5", "-5"}, {"2147483647", "2147483647"}};
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    auto cancelled = broker().cancel_order("DU111", c.text);
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().display();
    EXPECT_EQ(*cancelled, std::string("Order ") + c.id + " cancelled");
  }
  // The first cancel sent is for "+5", which goes out as orderId "5" with manualOrderCancelTime
  // left empty.
  auto request = gateway_.wait_for(4, 1000ms, 1);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->field("orderId"), "5");
  EXPECT_EQ(request->field("manualOrderCancelTime"), "");
}

TEST_F(IbkrCancelOrder, TheAnswerDecidesTheOutcomeAndTheWaitIsBounded) {
  using Answer = std::function<void(TwsSession&, int order_id)>;
  auto status = [](const char* text) {
    return [text](TwsSession& s, int id) { s.send(fakes::tws_messages::order_status({id, text})); };
  };
  auto message = [](int code, const char* text) {
    return [code, text](TwsSession& s, int id) {
      s.send(fakes::tws_messages::error(id, code, text, s.server_version()));
    };
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    // For failures the expected text is matched as a prefix, because the lost-connection text goes
    // on after "at".
    const char* expected;  // the answer, or the error text it starts with
    bool succeeds;
    bool fate_unknown = false;  // the cancel went out and TWS never said what became of it
  } cases[] = {
      {"cancelled", {status("Cancelled")}, "Order 7 cancelled", true},
      {"api cancelled", {status("ApiCancelled")}, "Order 7 cancelled", true},
      {"notice 202 only", {message(202, "Order Canceled - reason:")}, "Order 7 cancelled", true},
      {"pending first", {status("PendingCancel"), status("Cancelled")}, "Order 7 cancelled", true},
      {"refused",
       {message(10148, "OrderId 7 that needs to be cancelled cannot be cancelled, state: Filled.")},
       "Failed to cancel order: TWS error 10148: OrderId 7 that needs to be cancelled cannot be "
       "cancelled, "
       "state: Filled.",
       false},
      {"filled, then refused",
       {status("Filled"),
        message(161, "Cancel attempted when order is not in a cancellable state.")},
       "Failed to cancel order: TWS error 161: Cancel attempted when order is not in a cancellable "
       "state.",
       false},
      {"unknown order",
       {message(135, "Can't find order with id =7")},
       "Failed to cancel order: TWS error 135: Can't find order with id =7",
       false},
      {"no answer",
       {},
       "No answer from TWS/Gateway: the cancel of order 7 may have gone through (no confirmation "
       "within 300 ms)",
       false,
       true},
      {"connection lost",
       {[](TwsSession& s, int) { s.close(); }},
       "No answer from TWS/Gateway: the cancel of order 7 may have gone through (connection to "
       "TWS/Gateway at",
       false,
       true},
  };
  IbkrSettings settings = fixture::fast_settings();
  // The 300 ms bound is what the no-answer text reports.
  settings.cancel_timeout = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gateway for each case keeps one case's answers from reaching the next.
    fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {"DU111"}});
    gateway.on(4, [answers = c.answers](TwsSession& s, const TwsRequest& r) {
      for (const auto& answer : answers) answer(s, std::stoi(r.field("orderId")));
    });
    auto opened = ibkr_connect(fixture::config_for(gateway), settings);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto cancelled = opened->broker->cancel_order("DU111", "7");
    if (c.succeeds) {
      ASSERT_TRUE(cancelled.has_value()) << cancelled.error().display();
      // Success is reported the same way for a Cancelled or ApiCancelled status, for the 202
      // notice alone, and when PendingCancel comes before Cancelled.
      EXPECT_EQ(*cancelled, c.expected);
    } else {
      ASSERT_FALSE(cancelled.has_value()) << *cancelled;
      EXPECT_EQ(cancelled.error().kind(), core::BrokerError::Kind::Config);
      // Errors 10148, 161 and 135 fail with TWS's code and text. In the Filled-then-161 case the
      // Filled status does not end the wait, because the 161 error decides the text.
      EXPECT_TRUE(cancelled.error().text().starts_with(c.expected)) << cancelled.error().text();
      // fate_unknown is expected only where the cancel went out and got neither status nor error
      // back, through the timeout or a lost connection.
      EXPECT_EQ(cancelled.error().fate_unknown(), c.fate_unknown);
    }
    opened->broker->disconnect();
  }
}

TEST_F(IbkrCancelOrder, DisconnectEndsAWaitingCancelAtOnce) {
  gateway_.on(4, [](TwsSession&, const TwsRequest&) {});  // TWS never answers
  IbkrSettings settings = fixture::fast_settings();
  // A 60 s cancel timeout means only disconnect can end the wait within the 2 s checked below.
  settings.cancel_timeout = 60s;
  ASSERT_TRUE(open({}, settings));
  // The cancel runs on its own thread so that this thread can disconnect while it waits.
  auto cancel = std::async(std::launch::async, [&] { return broker().cancel_order("DU111", "9"); });
  // Waiting until the cancel request reaches the gateway ensures it was sent before disconnect
  // runs.
  ASSERT_TRUE(gateway_.wait_for(4, 2000ms).has_value());
  broker().disconnect();
  ASSERT_EQ(cancel.wait_for(2s), std::future_status::ready)
      << "the cancel kept waiting after disconnect";
  auto cancelled = cancel.get();
  ASSERT_FALSE(cancelled.has_value());
  // The cancel is with TWS: nobody can say whether it went through.
  EXPECT_THAT(cancelled.error().text(),
              ::testing::StartsWith(
                  "No answer from TWS/Gateway: the cancel of order 9 may have gone through ("));
  // The error is marked fate unknown because the cancel was sent and no answer came back.
  EXPECT_TRUE(cancelled.error().fate_unknown());
}

}  // namespace
}  // namespace orvantix::ibkr
