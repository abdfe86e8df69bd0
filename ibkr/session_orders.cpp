// The working orders of a connection's client id, and their end as the next connection learns it.
#include "ibkr/session_orders.hpp"

#include <algorithm>

#include "core/records.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr {

bool ibkr_final_status(const std::optional<std::string>& status) {
  return status && core::is_final_status(*status);
}

void SessionOrders::note(const tws::OpenOrder& open, const core::Order& order) {
  if (open.order.client_id != client_id_ || open.order.order_id == 0) return;
  std::lock_guard lock(mutex_);
  if (ibkr_final_status(order.status)) {
    working_.erase(open.order.order_id);
  } else {
    working_[open.order.order_id] = order;
  }
}

void SessionOrders::keep(int order_id, const core::Order& order) {
  std::lock_guard lock(mutex_);
  working_[order_id] = order;
}

std::map<int, core::Order> SessionOrders::working() const {
  std::lock_guard lock(mutex_);
  return working_;
}

std::vector<ListedOrder> ibkr_listed_orders(const std::vector<tws::OpenOrderItem>& items) {
  std::vector<ListedOrder> listed;
  for (const auto& item : items) {
    if (const auto* open = std::get_if<tws::OpenOrder>(&item)) {
      listed.push_back({open->order.client_id, open->order.order_id});
    }
  }
  return listed;
}

std::vector<core::Order> ibkr_orders_ended_while_away(const SessionOrders& previous,
                                                      const std::vector<ListedOrder>& listed,
                                                      const std::vector<tws::Execution>& executions,
                                                      SessionOrders& next) {
  std::vector<core::Order> ended;
  if (previous.client_id() != next.client_id()) return ended;
  for (const auto& [id, order] : previous.working()) {
    if (std::ranges::find(listed, ListedOrder{previous.client_id(), id}) != listed.end()) {
      next.keep(id, order);
      continue;
    }
    // Each execution carries the order's cumulative quantity and average price so far.
    double filled = order.filled_quantity.value_or(0);
    std::optional<double> average = order.average_price;
    for (const auto& fill : executions) {
      if (fill.order_id != id || fill.client_id != previous.client_id()) continue;
      if (auto cumulative = tws::decimal_value(fill.cum_qty); cumulative && *cumulative > filled) {
        filled = *cumulative;
        if (fill.avg_price > 0) average = fill.avg_price;
      }
    }
    core::Order over = order;
    const double quantity = order.quantity.value_or(0);
    over.status = quantity > 0 && filled >= quantity ? "FILLED" : "CANCELLED";
    over.filled_quantity = filled;
    over.remaining_quantity = std::max(0.0, quantity - filled);
    over.average_price = average;
    ended.push_back(std::move(over));
  }
  return ended;
}

}  // namespace orvantix::ibkr
