// Tests of the working orders a session keeps, and of the end an open-order list tells of them.
#include "ibkr/session_orders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvantix::ibkr {
namespace {

constexpr int kClient = 2001;
constexpr int kOther = 7;  // another API program

core::Order working(int id, double quantity, std::optional<double> filled = std::nullopt,
                    int client_id = kClient) {
  const std::string key = ibkr_order_key(client_id, id, 0);
  return core::Order{.order_id = key,
                     .status = "WORKING",
                     .order_chain_id = key,
                     .quantity = quantity,
                     .filled_quantity = filled};
}

WorkingOrder kept(int id, double quantity, std::optional<double> filled = std::nullopt,
                  int client_id = kClient) {
  return {.ids = {client_id, id, 0}, .order = working(id, quantity, filled, client_id)};
}

tws::OpenOrderItem listed(int id, int client_id) {
  tws::OpenOrder open;
  open.order.order_id = id;
  open.order.client_id = client_id;
  open.order.total_quantity = "10";
  open.state.status = "Submitted";
  return open;
}

tws::Execution fill(int order_id, int client_id, std::string cum_qty, double avg_price,
                    std::int64_t perm_id = 0) {
  return tws::Execution{.order_id = order_id,
                        .perm_id = perm_id,
                        .client_id = client_id,
                        .cum_qty = std::move(cum_qty),
                        .avg_price = avg_price};
}

// The list `items` judged against `before` by a session of `client_id`, counting the asks for
// the executions.
struct Judged {
  std::vector<core::Order> orders;
  std::map<std::string, WorkingOrder> working;
  int executions_asked = 0;
};
Judged judge(const std::vector<tws::OpenOrderItem>& items, const std::vector<WorkingOrder>& before,
             std::optional<std::vector<tws::Execution>> executions, int client_id = kClient) {
  OrderKeys keys;
  SessionOrders session(client_id);
  Judged out;
  out.orders = ibkr_listed_orders_and_ends(items, keys, before, session, session.notes(), [&] {
    ++out.executions_asked;
    return executions;
  });
  out.working = session.working();
  return out;
}

TEST(IbkrSessionOrders, KeepsTheWorkingOrdersOfEveryClientIdByKey) {
  SessionOrders orders(kClient);
  orders.note({kClient, 5, 0}, working(5, 10));
  orders.note({kOther, 5, 0}, working(5, 10, std::nullopt, kOther));
  orders.note({kClient, 6, 0}, working(6, 10));
  core::Order done = working(6, 10, 10);
  done.status = "FILLED";
  orders.note({kClient, 6, 0}, done);
  auto kept = orders.working();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at("2001:5").ids.client_id, kClient);
  EXPECT_EQ(kept.at("7:5").ids.client_id, kOther);
  EXPECT_EQ(orders.notes(), 4u);
  EXPECT_EQ(kept.at("7:5").noted, 2u);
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
    auto judged = judge({}, {kept(5, 10)}, c.executions);
    ASSERT_EQ(judged.orders.size(), 1u);
    const core::Order& ended = judged.orders[0];
    EXPECT_EQ(ended.order_chain_id, "2001:5");
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.filled_quantity, c.filled);
    EXPECT_EQ(ended.remaining_quantity, c.remaining);
    EXPECT_EQ(ended.average_price, c.average);
    EXPECT_TRUE(judged.working.empty());
  }
}

// After a reset of the id sequence an order id names a new order: a fill of the old one, told
// by its permanent id, tells nothing of the new.
TEST(IbkrSessionOrders, AFillOfAnotherPermanentIdTellsNothing) {
  WorkingOrder order = kept(5, 10);
  order.ids.perm_id = 2000005;
  auto judged = judge({}, {order}, std::vector{fill(5, kClient, "10", 11.0, 1000005)});
  ASSERT_EQ(judged.orders.size(), 1u);
  EXPECT_EQ(judged.orders[0].status, "CANCELLED");
  EXPECT_EQ(judged.orders[0].filled_quantity, 0.0);
}

TEST(IbkrSessionOrders, AFilledQuantityKnownBeforeNeverShrinks) {
  auto judged = judge({}, {kept(5, 10, 4)}, std::vector<tws::Execution>{});
  ASSERT_EQ(judged.orders.size(), 1u);
  EXPECT_EQ(judged.orders[0].status, "CANCELLED");
  EXPECT_EQ(judged.orders[0].filled_quantity, 4.0);
}

TEST(IbkrSessionOrders, AnOrderStillListedWorksOn) {
  auto judged = judge({listed(5, kClient)}, {kept(5, 10)}, std::vector{fill(5, kClient, "10", 1)});
  ASSERT_EQ(judged.orders.size(), 1u);
  EXPECT_EQ(judged.orders[0].status, "WORKING");
  EXPECT_EQ(judged.executions_asked, 0);
  EXPECT_EQ(judged.working.count("2001:5"), 1u);
}

// Order ids are counted per client id: another program's open order 5 does not keep ours
// listed, nor does a manual order of id 0; each is a row of its own.
TEST(IbkrSessionOrders, AnotherClientsOrderOfTheSameIdDoesNotKeepOursListed) {
  auto judged = judge({listed(5, kOther), listed(0, 0)}, {kept(5, 10)},
                      std::vector{fill(5, kClient, "10", 2.0)});
  ASSERT_EQ(judged.orders.size(), 3u);
  EXPECT_EQ(judged.orders[0].order_chain_id, "7:5");
  EXPECT_EQ(judged.orders[0].status, "WORKING");
  EXPECT_EQ(judged.orders[2].order_chain_id, "2001:5");
  EXPECT_EQ(judged.orders[2].status, "FILLED");
  EXPECT_EQ(judged.working.count("7:5"), 1u);
  EXPECT_EQ(judged.working.count("2001:5"), 0u);
}

// TWS tells a client only its own executions: an order of another client id (this program's
// before a reconnect under a new id, or another program's) that the list no longer holds ended
// all the same, as the list says, with the fills last shown; nothing is asked for it.
TEST(IbkrSessionOrders, AnOrderOfAnotherClientIdNoLongerListedEndsUntold) {
  auto judged = judge({}, {kept(5, 40, 10)}, std::nullopt, kClient + 1);
  ASSERT_EQ(judged.orders.size(), 1u);
  EXPECT_EQ(judged.orders[0].status, kEndedUntold);
  EXPECT_EQ(judged.orders[0].filled_quantity, 10.0);
  EXPECT_EQ(judged.executions_asked, 0);
  EXPECT_TRUE(judged.working.empty());
}

// Without the executions an order of this client id cannot be told filled or cancelled: it
// stays for a later list to judge.
TEST(IbkrSessionOrders, WithoutTheExecutionsAnOwnOrderWaitsForALaterList) {
  auto judged = judge({}, {kept(5, 10)}, std::nullopt);
  EXPECT_TRUE(judged.orders.empty());
  EXPECT_EQ(judged.executions_asked, 1);
  EXPECT_EQ(judged.working.count("2001:5"), 1u);
}

// TWS may answer a list that shows an order working and then report the order filled; the
// stream can note the fill before the list is read. The older list brings back neither that
// order nor an older record of an order it no longer holds.
TEST(IbkrSessionOrders, AListAskedForBeforeTheStreamsNewerRecordLeavesThatRecord) {
  OrderKeys keys;
  SessionOrders session(kClient);
  session.note({kClient, 5, 0}, working(5, 10));
  session.note({kClient, 6, 0}, working(6, 10));
  std::vector<WorkingOrder> before;
  for (const auto& [key, kept] : session.working()) before.push_back(kept);
  const std::uint64_t asked_at = session.notes();
  // Meanwhile on the stream: order 5 filled, order 6 filled 4 and works on.
  core::Order filled = working(5, 10, 10);
  filled.status = "FILLED";
  session.note({kClient, 5, 0}, filled);
  session.note({kClient, 6, 0}, working(6, 10, 4));

  (void)ibkr_listed_orders_and_ends({listed(5, kClient)}, keys, before, session, asked_at,
                                    [] { return std::optional(std::vector<tws::Execution>{}); });
  const auto kept = session.working();
  EXPECT_EQ(kept.count("2001:5"), 0u) << "the list's older copy brought a filled order back";
  ASSERT_EQ(kept.count("2001:6"), 1u) << "the list's older copy ended an order working on";
  EXPECT_EQ(kept.at("2001:6").order.filled_quantity, 4.0);
}

}  // namespace
}  // namespace orvantix::ibkr
