// Where each message TWS sends goes: the table of what waits for answers, and the pure function
// over it.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ibkr/tws/deadline.hpp"
#include "ibkr/tws/inbox.hpp"
#include "ibkr/tws/types.hpp"

namespace orvantix::ibkr::tws {

// The requests whose answers carry no request id; one of each kind is in flight at a time.
enum class Slot { Positions, OpenOrders, ManagedAccounts, NextValidId, kCount };
inline constexpr std::size_t kSlotCount = static_cast<std::size_t>(Slot::kCount);

// An order-update stream (no order id) or the answers about one order, to its placement or its
// cancel (that order's id).
struct Watcher {
  std::optional<int> order_id;
  std::shared_ptr<Inbox> inbox;
};

// A reqCurrentTime sent after a request of `slot`, so that what that request still gets
// never reaches the next request of its kind (see Connection::send_fence). It lapses at
// `expires`, so a gateway that never answers cannot hold a kind back for good.
struct Fence {
  Slot slot;
  Deadline expires;
};

// What waits for TWS's messages. The connection keeps one and the reader routes by it.
struct RoutingTable {
  // The requests waiting for answers that carry their id.
  std::unordered_map<int, std::shared_ptr<Inbox>> requests;
  // The one request of each kind in flight, or none.
  std::array<std::shared_ptr<Inbox>, kSlotCount> slots;
  std::vector<Watcher> watchers;
  // The fences whose answers are still to come, in the order sent. TWS answers in order, so
  // the oldest is the one the next reqCurrentTime answer ends.
  std::deque<Fence> fences;
};

// What the connection itself takes from a message, beside any delivery.
enum class Bookkeeping {
  None,
  NextValidId,        // raises the order-id sequence; one of the two facts readiness waits for
  OrderIdShown,       // an open order or a status of any client: raises the sequence above its id
  ManagedAccounts,    // the other fact readiness waits for
  FenceAnswered,      // the oldest fence is answered (only fences ask for the time)
  ConnectionMessage,  // an error or notice about no request or order (id -1): logged, and
                      // before the connection is ready an error is kept for the connect failure
};

// Where one message goes. Nothing set means it is dropped.
struct Destination {
  std::optional<int> request;      // the request waiting under this id
  std::optional<Slot> slot;        // the one request of this kind in flight
  bool order_streams = false;      // every order-update stream
  std::optional<int> about_order;  // the placements and cancels waiting on this order id
  Bookkeeping bookkeeping = Bookkeeping::None;

  bool operator==(const Destination&) const = default;
};

// The one-at-a-time kind whose answer `message` can be, by its type alone.
std::optional<Slot> slot_of(const Incoming& message);

// Where `message` goes, given what `table` has waiting. An answer that carries a request id
// goes to that request, or nowhere once it is no longer in flight; an error's id is a request
// id when such a request is in flight and otherwise an order id. An answer without an id goes
// to the one request of its kind, unless a fence holds that kind back. Order news goes to the
// order streams as well, whatever a snapshot takes.
Destination route(const Incoming& message, const RoutingTable& table);

// The inboxes a destination names in `table`: the request's, the kind's, then the watchers'
// in the order they were added.
std::vector<std::shared_ptr<Inbox>> recipients(const Destination& destination,
                                               const RoutingTable& table);

// Drops the oldest fences while they lapsed before `now`.
void drop_lapsed_fences(RoutingTable& table, Deadline now);

}  // namespace orvantix::ibkr::tws
