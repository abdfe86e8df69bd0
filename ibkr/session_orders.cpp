// The working orders a session has shown, and their end as a later open-order list tells it.
#include "ibkr/session_orders.hpp"

#include <algorithm>

#include "core/records.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr {

bool ibkr_final_status(const std::optional<std::string>& status) {
  return status && core::is_final_status(*status);
}

void SessionOrders::note(const OrderIds& ids, const core::Order& order) {
  // Records without a key are ignored, since working_ and last_noted_ are keyed by it.
  if (!order.order_chain_id) return;
  std::lock_guard lock(mutex_);
  note_locked(ids, order);
}

void SessionOrders::note_listed(const OrderIds& ids, const core::Order& order,
                                std::uint64_t asked_at) {
  if (!order.order_chain_id) return;
  std::lock_guard lock(mutex_);
  auto last = last_noted_.find(*order.order_chain_id);
  // A note taken after the list was asked for wins. With asked_at 5, a stream note numbered 6
  // drops the list's record, while a note numbered 5 was already counted when the list was asked
  // for, so the list applies.
  if (last != last_noted_.end() && last->second > asked_at) return;
  note_locked(ids, order);
}

void SessionOrders::note_locked(const OrderIds& ids, const core::Order& order) {
  // The counter rises before use, so the first note is 1. last_noted_ keeps its entry even after a
  // final status erases the order from working_, so a stale list cannot bring it back.
  ++notes_;
  last_noted_[*order.order_chain_id] = notes_;
  if (ibkr_final_status(order.status)) {
    working_.erase(*order.order_chain_id);
  } else {
    working_[*order.order_chain_id] = WorkingOrder{ids, order, notes_};
  }
}

std::uint64_t SessionOrders::notes() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

std::map<std::string, WorkingOrder> SessionOrders::working() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller reads it without holding the lock.
  return working_;
}

namespace {

// An execution of the order `ids`: by the permanent id where both have one, since order ids
// begin again after a reset of the sequence.
bool execution_of(const tws::Execution& fill, const OrderIds& ids) {
  if (fill.perm_id != 0 && ids.perm_id != 0) return fill.perm_id == ids.perm_id;
  return fill.order_id == ids.order_id && fill.client_id == ids.client_id;
}

}  // namespace

std::vector<core::Order> ibkr_orders_no_longer_listed(
    const std::vector<WorkingOrder>& working, const std::set<std::string>& listed, int client_id,
    const std::optional<std::vector<tws::Execution>>& executions) {
  std::vector<core::Order> ended;
  for (const auto& [ids, order, noted] : working) {
    if (!order.order_chain_id || listed.contains(*order.order_chain_id)) continue;
    core::Order over = order;
    // Orders of another client id, or entered in TWS (order id 0), have no executions told here,
    // so they end untold with the fills last shown.
    if (ids.client_id != client_id || ids.order_id == 0) {
      over.status = kEndedUntold;
      ended.push_back(std::move(over));
      continue;
    }
    // Without executions an order of this client id is not judged and stays out of `ended`.
    if (!executions) continue;
    // Each execution carries the order's cumulative quantity and average price so far.
    double filled = order.filled_quantity.value_or(0);
    std::optional<double> average = order.average_price;
    for (const auto& fill : *executions) {
      if (!execution_of(fill, ids)) continue;
      // Keeps the largest cumulative quantity: fills showing 30 then 50 on an order last shown
      // with 20 give 50, and the average price of the 50 fill when it is positive.
      if (auto cumulative = tws::decimal_value(fill.cum_qty); cumulative && *cumulative > filled) {
        filled = *cumulative;
        if (fill.avg_price > 0) average = fill.avg_price;
      }
    }
    const double quantity = order.quantity.value_or(0);
    // Quantity 100 with 100 filled gives FILLED; with 50 filled, CANCELLED with 50 remaining; a
    // missing or zero quantity always gives CANCELLED.
    over.status = quantity > 0 && filled >= quantity ? "FILLED" : "CANCELLED";
    over.filled_quantity = filled;
    over.remaining_quantity = std::max(0.0, quantity - filled);
    over.average_price = average;
    ended.push_back(std::move(over));
  }
  return ended;
}

std::vector<core::Order> ibkr_listed_orders_and_ends(
    const std::vector<tws::OpenOrderItem>& items, OrderKeys& keys,
    const std::vector<WorkingOrder>& before, SessionOrders& session, std::uint64_t asked_at,
    const std::function<std::optional<std::vector<tws::Execution>>()>& executions) {
  std::vector<core::Order> orders = ibkr_orders_of(items, keys);
  std::set<std::string> listed;
  for (const auto& order : orders) {
    if (!order.order_chain_id) continue;
    listed.insert(*order.order_chain_id);
    // The keys come from key_of in ibkr_orders_of, and named gives back the ids to note under
    // them.
    if (auto named = keys.named(*order.order_chain_id))
      session.note_listed(named->ids, order, asked_at);
  }
  std::vector<WorkingOrder> gone;
  bool own_gone = false;
  for (const auto& kept : before) {
    if (!kept.order.order_chain_id || listed.contains(*kept.order.order_chain_id)) continue;
    // Executions are fetched only if a gone order belongs to this client id and was not entered in
    // TWS.
    own_gone = own_gone || (kept.ids.client_id == session.client_id() && kept.ids.order_id != 0);
    gone.push_back(kept);
  }
  if (gone.empty()) return orders;
  std::optional<std::vector<tws::Execution>> fills;
  if (own_gone) fills = executions();
  std::vector<core::Order> ended =
      ibkr_orders_no_longer_listed(gone, listed, session.client_id(), fills);
  for (const auto& kept : gone) {
    auto end = std::ranges::find(ended, kept.order.order_chain_id, &core::Order::order_chain_id);
    // An end that cannot be told yet stays for a later list to judge.
    session.note_listed(kept.ids, end == ended.end() ? kept.order : *end, asked_at);
  }
  // The ends follow the listed orders in the result.
  orders.insert(orders.end(), ended.begin(), ended.end());
  return orders;
}

}  // namespace orvantix::ibkr
