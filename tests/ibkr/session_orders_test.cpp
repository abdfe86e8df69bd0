// Tests of the working orders a connection keeps for the next one, and of the end the next one
// tells.
#include "ibkr/session_orders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvantix::ibkr {
namespace {

constexpr int kClient = 2001;

core::Order working(int id, double quantity, std::optional<double> filled = std::nullopt) {
  return core::Order{.order_id = std::to_string(id),
                     .status = "WORKING",
                     .order_chain_id = std::to_string(id),
                     .quantity = quantity,
                     .filled_quantity = filled};
}

tws::OpenOrder open_record(int id, int client_id) {
  tws::OpenOrder open;
  open.order.order_id = id;
  open.order.client_id = client_id;
  return open;
}

tws::Execution fill(int order_id, int client_id, std::string cum_qty, double avg_price) {
  return tws::Execution{.order_id = order_id,
                        .client_id = client_id,
                        .cum_qty = std::move(cum_qty),
                        .avg_price = avg_price};
}

TEST(IbkrSessionOrders, KeepsOnlyTheWorkingOrdersOfItsOwnClientId) {
  SessionOrders orders(kClient);
  orders.note(open_record(5, kClient), working(5, 10));
  orders.note(open_record(6, kClient), working(6, 10));
  orders.note(open_record(7, 0), working(7, 10));            // entered by hand in TWS
  orders.note(open_record(8, kClient + 1), working(8, 10));  // another program's
  core::Order done = working(6, 10, 10);
  done.status = "FILLED";
  orders.note(open_record(6, kClient), done);
  auto kept = orders.working();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.at(5).order_id, "5");
}

TEST(IbkrSessionOrders, AnOrderNoLongerListedEndsAsItsExecutionsTell) {
  struct Case {
    const char* name;
    std::vector<tws::Execution> executions;
    std::string status;
    double filled;
    double remaining;
    std::optional<double> average;
  } cases[] = {
      {"no execution: cancelled", {}, "CANCELLED", 0, 10, std::nullopt},
      {"the whole quantity: filled",
       {fill(5, kClient, "4", 10.0), fill(5, kClient, "10", 10.5)},
       "FILLED",
       10,
       0,
       10.5},
      {"part of it: cancelled with what filled",
       {fill(5, kClient, "3", 9.0)},
       "CANCELLED",
       3,
       7,
       9.0},
      {"another client's order of the same id tells nothing",
       {fill(5, kClient + 1, "10", 11.0)},
       "CANCELLED",
       0,
       10,
       std::nullopt},
      {"another order's fills tell nothing",
       {fill(6, kClient, "10", 11.0)},
       "CANCELLED",
       0,
       10,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOrders before(kClient);
    before.keep(5, working(5, 10));
    SessionOrders after(kClient);
    auto ended = ibkr_orders_ended_while_away(before, {}, c.executions, after);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].order_id, "5");
    EXPECT_EQ(ended[0].status, c.status);
    EXPECT_EQ(ended[0].filled_quantity, c.filled);
    EXPECT_EQ(ended[0].remaining_quantity, c.remaining);
    EXPECT_EQ(ended[0].average_price, c.average);
    EXPECT_TRUE(after.working().empty());
  }
}

TEST(IbkrSessionOrders, AFilledQuantityKnownBeforeNeverShrinks) {
  SessionOrders before(kClient);
  before.keep(5, working(5, 10, 4));
  SessionOrders after(kClient);
  auto ended = ibkr_orders_ended_while_away(before, {}, {}, after);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, "CANCELLED");
  EXPECT_EQ(ended[0].filled_quantity, 4.0);
}

TEST(IbkrSessionOrders, AnOrderStillListedGoesOnIntoTheNextConnection) {
  SessionOrders before(kClient);
  before.keep(5, working(5, 10));
  SessionOrders after(kClient);
  auto ended =
      ibkr_orders_ended_while_away(before, {{kClient, 5}}, {fill(5, kClient, "10", 1.0)}, after);
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(after.working().count(5), 1u);
}

// Order ids are counted per client id: another program's open order 5 does not keep ours
// listed, nor does a manual order of id 0.
TEST(IbkrSessionOrders, AnotherClientsOrderOfTheSameIdDoesNotKeepOursListed) {
  SessionOrders before(kClient);
  before.keep(5, working(5, 10));
  SessionOrders after(kClient);
  auto ended = ibkr_orders_ended_while_away(before, {{kClient + 1, 5}, {0, 0}},
                                            {fill(5, kClient, "10", 2.0)}, after);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, "FILLED");
  EXPECT_TRUE(after.working().empty());
}

// TWS tells a client only its own executions: under another client id nothing can be told.
TEST(IbkrSessionOrders, NothingIsJudgedUnderAnotherClientId) {
  SessionOrders before(kClient);
  before.keep(5, working(5, 10));
  SessionOrders after(kClient + 1);
  EXPECT_TRUE(ibkr_orders_ended_while_away(before, {}, {}, after).empty());
  EXPECT_TRUE(after.working().empty());
}

}  // namespace
}  // namespace orvantix::ibkr
