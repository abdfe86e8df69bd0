// The working orders a connection's client id placed, kept for the connection that follows it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "ibkr/tws/client.hpp"
#include "ibkr/tws/types.hpp"

namespace orvantix::ibkr {

// TWS tells order news only to the client id that placed the order, and lists an order that
// ended no more among the open ones, so an order that ends while the link is down would stay
// working on screen for good. Each connection keeps here the latest record of every working
// order of its client id; the next connect of the process reads it to tell those orders' end.
class SessionOrders {
 public:
  explicit SessionOrders(int client_id) : client_id_(client_id) {}

  int client_id() const { return client_id_; }

  // Takes the latest record of an order the stream reported: kept while it works, dropped
  // once it is final. Orders of other client ids are not this connection's to follow.
  void note(const tws::OpenOrder& open, const core::Order& order);
  // Keeps an order carried over from the connection before.
  void keep(int order_id, const core::Order& order);

  // The working orders by TWS order id.
  std::map<int, core::Order> working() const;

 private:
  const int client_id_;
  mutable std::mutex mutex_;
  std::map<int, core::Order> working_;  // guarded by mutex_
};

// An open order as TWS names it: order ids are counted per client id, so another program's
// order 12 is not ours.
struct ListedOrder {
  int client_id = 0;
  int order_id = 0;

  bool operator==(const ListedOrder&) const = default;
};

// True for the statuses after which an order does nothing more.
bool ibkr_final_status(const std::optional<std::string>& status);

// The client id and TWS order id of each open order in `items` (open orders and statuses, as
// TWS listed them), in the same order.
std::vector<ListedOrder> ibkr_listed_orders(const std::vector<tws::OpenOrderItem>& items);

// The end of each order of `previous` that the new connection's open orders (`listed`) no longer
// list, told by the executions of the day: filled when they cover its quantity, else cancelled with
// what they filled. Orders still listed go on into `next`. Judged only when both connections
// share a client id: TWS tells a client only its own executions.
std::vector<core::Order> ibkr_orders_ended_while_away(const SessionOrders& previous,
                                                      const std::vector<ListedOrder>& listed,
                                                      const std::vector<tws::Execution>& executions,
                                                      SessionOrders& next);

}  // namespace orvantix::ibkr
