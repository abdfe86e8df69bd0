// Tests of the IBKR order-stream thread: order news from the gateway as one-order Orders events.
#include "ibkr/stream.hpp"

#include <functional>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ibkr/ibkr_fixture.hpp"

namespace orvantix::ibkr {
namespace {

using namespace std::chrono_literals;
using fakes::FakeOrder;
using fakes::FakeOrderStatus;
namespace msg = fakes::tws_messages;
using fixture::next_event;

using fixture::kV;

class IbkrOrderStream : public fixture::IbkrTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open());
    client_id_ = broker().client_id();
    ASSERT_TRUE(start());
  }

  // An order of this connection's client id: TWS tells a client the news of its own orders.
  FakeOrder order(int id, const char* price = "10.5") const {
    return FakeOrder{.order_id = id,
                     .contract = {.con_id = 1, .symbol = "AAPL"},
                     .quantity = "10",
                     .lmt_price = price,
                     .account = "DU111",
                     .client_id = client_id_};
  }
  FakeOrderStatus status(int id, const char* text, const char* filled,
                         const char* remaining) const {
    return FakeOrderStatus{.order_id = id,
                           .status = text,
                           .filled = filled,
                           .remaining = remaining,
                           .client_id = client_id_};
  }

  // The next Orders event; it always carries exactly one order.
  std::optional<core::Order> next_order() {
    auto event = next_event<core::event::Orders>(events());
    if (!event) return std::nullopt;
    EXPECT_EQ(event->orders.size(), 1u);
    last_account_ = event->account_id;
    return event->orders.empty() ? std::nullopt : std::optional<core::Order>(event->orders.front());
  }

  // True when no Orders event is queued after the gateway's next round trip.
  bool no_order_pending() {
    gateway_.push(msg::open_order(order(999), kV));
    auto marker = next_order();
    return marker && marker->order_id == key(999);
  }

  std::string last_account_;
  int client_id_ = 0;
};

TEST_F(IbkrOrderStream, AStatusBeforeItsOrderWaitsAndTravelsWithIt) {
  gateway_.push(msg::order_status(status(11, "Submitted", "2", "8")));
  ASSERT_TRUE(no_order_pending()) << "a status without its order was reported";
  gateway_.push(msg::open_order(order(11), kV));
  auto first = next_order();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->order_id, key(11));
  EXPECT_EQ(first->status, "WORKING");
  EXPECT_EQ(first->filled_quantity, 2);
  EXPECT_EQ(first->remaining_quantity, 8);
  EXPECT_EQ(last_account_, "DU111");
}

TEST_F(IbkrOrderStream, EveryUpdateOfAKnownOrderIsOneEventBuiltFromTheLatestRecords) {
  struct Step {
    std::optional<FakeOrder> open;
    std::optional<FakeOrderStatus> status;
    // Expected order:
    const char* status_text;
    std::optional<double> filled;
    std::optional<double> limit_price;
  } steps[] = {
      {order(12), {}, "WORKING", std::nullopt, 10.5},
      {{}, status(12, "Submitted", "0", "10"), "WORKING", 0, 10.5},
      {{}, status(12, "Submitted", "4", "6"), "WORKING", 4, 10.5},
      // A changed order keeps the status already known.
      {order(12, "11.25"), {}, "WORKING", 4, 11.25},
      {{}, status(12, "Filled", "10", "0"), "FILLED", 10, 11.25},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status_text);
    if (step.open) gateway_.push(msg::open_order(*step.open, kV));
    if (step.status) gateway_.push(msg::order_status(*step.status));
    auto got = next_order();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->order_id, key(12));
    EXPECT_EQ(got->status, step.status_text);
    EXPECT_EQ(got->filled_quantity, step.filled);
    EXPECT_EQ(got->limit_price, step.limit_price);
  }
}

TEST_F(IbkrOrderStream, ExecutionsCommissionsAndNoticesSendNothing) {
  fakes::FakeContract aapl{.con_id = 1, .symbol = "AAPL"};
  gateway_.push(msg::exec_details(13, aapl, "0001.01", "DU111", "BOT", "5", "10.5", kV));
  gateway_.push(msg::commission_report("0001.01", "1.0"));
  gateway_.push(msg::error(13, 399, "Order Message: warning", kV));
  gateway_.push(msg::error(-1, 2104, "Market data farm connection is OK:usfarm", kV));
  EXPECT_TRUE(no_order_pending());
}

// TWS may end an order by an error alone, with no status after it.
TEST_F(IbkrOrderStream, AnErrorThatEndsAKnownOrderEndsItAndNothingOlderBringsItBack) {
  struct Step {
    const char* name;
    std::function<void()> send;
    const char* status;  // of the event it brings; none when it brings nothing
  };
  const Step steps[] = {
      {"acknowledged", [&] { gateway_.push(msg::open_order(order(21), kV)); }, "WORKING"},
      // Refusals of a later request about a live order: a cancel sent too fast, or too late.
      {"pacing",
       [&] {
         gateway_.push(
             msg::error(21, 100, "Max rate of messages per second has been exceeded", kV));
       },
       nullptr},
      {"not cancellable",
       [&] {
         gateway_.push(msg::error(21, 10148,
                                  "OrderId 21 that needs to be cancelled cannot be cancelled", kV));
       },
       nullptr},
      {"rejected",
       [&] { gateway_.push(msg::error(21, 201, "Order rejected - reason:margin", kV)); },
       "REJECTED"},
      {"an older record again", [&] { gateway_.push(msg::open_order(order(21), kV)); }, "REJECTED"},
      {"an older status again",
       [&] { gateway_.push(msg::order_status(status(21, "Submitted", "0", "10"))); }, "REJECTED"},
      {"an order no one knows",
       [&] { gateway_.push(msg::error(77, 201, "Order rejected - reason:margin", kV)); }, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.send();
    if (!step.status) {
      EXPECT_TRUE(no_order_pending());
      continue;
    }
    auto got = next_order();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->order_id, key(21));
    EXPECT_EQ(got->status, step.status);
  }
}

TEST_F(IbkrOrderStream, AFilledOrderStaysFilledWhateverErrorFollows) {
  gateway_.push(msg::open_order(order(22), kV));
  gateway_.push(msg::order_status(status(22, "Filled", "10", "0")));
  ASSERT_TRUE(next_order().has_value());
  auto filled = next_order();
  ASSERT_TRUE(filled.has_value());
  ASSERT_EQ(filled->status, "FILLED");
  gateway_.push(msg::error(22, 202, "Order Canceled - reason:", kV));
  EXPECT_TRUE(no_order_pending());
}

// TWS refuses a placement with many codes and then says nothing more of the order: its row
// shows it refused, whatever the code, as long as it is no warning.
TEST_F(IbkrOrderStream, EveryRefusalOfAnOrderNotYetAcknowledgedShowsItsRowRejected) {
  const std::pair<int, const char*> refusals[] = {
      {321,
       "Error validating request:-'bN' : cause - The API interface is currently in "
       "Read-Only mode."},
      {321, "Error validating request:-'bN' : cause - Invalid account code"},
      {388, "Order size 0.5 is smaller than the minimum required size of 1."},
      {201, "Order rejected - reason:no trading permissions"},
  };
  for (const auto& [code, text] : refusals) {
    SCOPED_TRACE(text);
    gateway_.refuse_orders(code, text);
    auto placed = broker().place_order(
        {"AAPL", "SELL", "LIMIT", 10, 10.5, "DAY", std::nullopt, std::nullopt});
    ASSERT_FALSE(placed.has_value()) << placed->text;
    EXPECT_THAT(placed.error().text(),
                ::testing::EndsWith(fmt::format("refused: TWS error {}: {}", code, text)));
    auto row = next_order();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, "REJECTED");
    EXPECT_EQ(row->instrument, "AAPL");
    EXPECT_EQ(row->side, "SELL");
    EXPECT_EQ(row->quantity, 10);
  }
}

// A refusal before TWS acknowledged the order ends it only until TWS reports the order: then it
// is live after all.
TEST_F(IbkrOrderStream, AnOrderReportedAfterItsRefusalIsLive) {
  gateway_.refuse_orders(
      110, "The price does not conform to the minimum price variation for this contract.");
  auto placed =
      broker().place_order({"AAPL", "BUY", "LIMIT", 10, 10.5, "DAY", std::nullopt, std::nullopt});
  ASSERT_FALSE(placed.has_value());
  auto request = gateway_.wait_for(3, 2000ms);
  ASSERT_TRUE(request.has_value());
  const int id = std::stoi(request->field("orderId"));
  auto refused = next_order();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->order_id, key(id));
  EXPECT_EQ(refused->status, "REJECTED");

  gateway_.push(msg::open_order(order(id), kV));
  gateway_.push(msg::order_status(status(id, "Submitted", "0", "10")));
  for (const char* step : {"its open order", "its status"}) {
    SCOPED_TRACE(step);
    auto got = next_order();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->order_id, key(id));
    EXPECT_EQ(got->status, "WORKING");
  }
}

// The first final word stands, whether an error or a status gave it; the figures still come.
TEST_F(IbkrOrderStream, AnEndedOrderKeepsTheStatusItEndedWith) {
  struct Step {
    const char* name;
    std::function<void()> send;
    const char* status;
    std::optional<double> filled;
  };
  const Step steps[] = {
      {"acknowledged", [&] { gateway_.push(msg::open_order(order(23), kV)); }, "WORKING",
       std::nullopt},
      {"rejected",
       [&] { gateway_.push(msg::error(23, 201, "Order rejected - reason:margin", kV)); },
       "REJECTED", std::nullopt},
      {"a cancelled status after it",
       [&] { gateway_.push(msg::order_status(status(23, "Cancelled", "0", "10"))); }, "REJECTED",
       0},
      {"another order", [&] { gateway_.push(msg::open_order(order(24), kV)); }, "WORKING",
       std::nullopt},
      {"cancelled with a part filled",
       [&] { gateway_.push(msg::order_status(status(24, "Cancelled", "3", "0"))); }, "CANCELLED",
       3},
      {"an inactive status after it",
       [&] { gateway_.push(msg::order_status(status(24, "Inactive", "3", "0"))); }, "CANCELLED", 3},
      {"a submitted status after it",
       [&] { gateway_.push(msg::order_status(status(24, "Submitted", "4", "6"))); }, "CANCELLED",
       4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.send();
    auto got = next_order();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, step.status);
    EXPECT_EQ(got->filled_quantity, step.filled);
  }
}

// The list taken at connect comes before the stream's subscription, and nothing else need ask
// for the list again: the stream knows those orders from the start, so an error alone ends one.
class IbkrOrderStreamAfterTheList : public IbkrOrderStream {
 protected:
  // The list holds an order of the connecting client's id, as TWS keeps one across a restart.
  void SetUp() override {
    for (int request : {5, 16}) {
      gateway_.on(request, [this](fakes::TwsSession& session, const fakes::TwsRequest&) {
        client_id_ = session.client_id();
        session.send(msg::open_order(order(7), session.server_version()));
        session.send(msg::order_status(status(7, "Submitted", "0", "10")));
        session.send(msg::open_order_end());
      });
    }
    IbkrOrderStream::SetUp();
  }
};

TEST_F(IbkrOrderStreamAfterTheList, AnErrorEndsAnOrderListedAtConnect) {
  gateway_.push(msg::error(7, 202, "Order Canceled - reason:", kV));
  auto got = next_order();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->order_id, key(7));
  EXPECT_EQ(got->status, "CANCELLED");
  EXPECT_EQ(got->remaining_quantity, 10);
}

// Every order entered by hand in TWS carries order id 0, and its statuses too.
TEST_F(IbkrOrderStream, OrdersEnteredInTwsAreKeptApartByTheirPermanentIds) {
  FakeOrder stop{.order_id = 0,
                 .contract = {.con_id = 2, .symbol = "TSLA"},
                 .action = "SELL",
                 .quantity = "100",
                 .order_type = "STP",
                 .aux_price = "150",
                 .tif = "GTC",
                 .account = "DU111",
                 .perm_id = 5001};
  FakeOrder sell{.order_id = 0,
                 .contract = {.con_id = 1, .symbol = "AAPL"},
                 .action = "SELL",
                 .quantity = "100",
                 .lmt_price = "190",
                 .account = "DU111",
                 .perm_id = 5002};
  gateway_.push(msg::open_order(stop, kV));
  gateway_.push(msg::open_order(sell, kV));
  gateway_.push(msg::order_status({.order_id = 0,
                                   .status = "Filled",
                                   .filled = "100",
                                   .remaining = "0",
                                   .avg_fill_price = "190",
                                   .perm_id = 5002}));
  const std::pair<const char*, const char*> expected[] = {
      {"perm:5001", "WORKING"}, {"perm:5002", "WORKING"}, {"perm:5002", "FILLED"}};
  for (const auto& [id, status] : expected) {
    auto got = next_order();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->order_id, id);
    EXPECT_EQ(got->order_chain_id, id);
    EXPECT_EQ(got->status, status);
  }
  gateway_.push(msg::open_order(stop, kV));  // the stop's record holds no status of the sell
  auto again = next_order();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->instrument, "TSLA");
  EXPECT_EQ(again->status, "WORKING");
}

TEST_F(IbkrOrderStream, EventsCarryTheAccountCurrentWhenTheyAreHandled) {
  ASSERT_TRUE(broker().switch_account("DU222").has_value());
  gateway_.push(msg::open_order(order(14), kV));  // an order of DU111
  auto got = next_order();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->account, "DU111");
  EXPECT_EQ(last_account_, "DU222");
}

TEST_F(IbkrOrderStream, APlacedOrderComesBackOnTheStream) {
  auto placed =
      broker().place_order({"AAPL", "BUY", "LIMIT", 3, 99.5, "GTC", std::nullopt, std::nullopt});
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  auto acknowledged = next_order();
  ASSERT_TRUE(acknowledged.has_value());
  auto request = gateway_.wait_for(3, 2000ms);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(placed->text, "Order " + request->field("orderId") + " submitted");
  EXPECT_EQ(acknowledged->order_id, key(std::stoi(request->field("orderId"))));
  EXPECT_EQ(placed->order_id, acknowledged->order_id) << "the id the answer names, beside its text";
  EXPECT_EQ(acknowledged->side, "BUY");
  EXPECT_EQ(acknowledged->limit_price, 99.5);
  EXPECT_EQ(acknowledged->time_in_force, "GTC");
}

}  // namespace
}  // namespace orvantix::ibkr
