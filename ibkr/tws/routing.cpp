// Where each message TWS sends goes, decided from the message and the table of what waits for
// answers.
#include "ibkr/tws/routing.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace orvantix::ibkr::tws {

namespace {

// Turns a kind into its position in `slots` and in the kind list, so the order of Slot's
// enumerators must match the table's array.
std::size_t slot_index(Slot slot) { return static_cast<std::size_t>(slot); }

// A request counts as in flight only when its id is in the table and the inbox stored under it is
// non-null.
bool in_flight(const RoutingTable& table, int req_id) {
  auto it = table.requests.find(req_id);
  return it != table.requests.end() && it->second;
}

// The kind's request, unless there is none or a fence holds the kind's messages back: behind
// a fence they belong to an earlier request of that kind.
std::optional<Slot> open_slot(const RoutingTable& table, Slot slot) {
  if (!table.slots[slot_index(slot)]) return std::nullopt;
  // Any fence of the kind holds it back, not just the oldest. Lapsed fences go only through
  // drop_lapsed_fences.
  if (std::ranges::any_of(table.fences, [&](const Fence& fence) { return fence.slot == slot; })) {
    return std::nullopt;
  }
  return slot;
}

}  // namespace

// Chosen by type alone. TwsMessage, Execution and the other id-carrying types give nothing.
std::optional<Slot> slot_of(const Incoming& message) {
  return std::visit(
      []<class M>(const M&) -> std::optional<Slot> {
        if constexpr (std::is_same_v<M, in::NextValidId>) {
          return Slot::NextValidId;
        } else if constexpr (std::is_same_v<M, in::ManagedAccounts>) {
          return Slot::ManagedAccounts;
        } else if constexpr (std::is_same_v<M, PositionRow> || std::is_same_v<M, in::PositionEnd>) {
          return Slot::Positions;
        } else if constexpr (std::is_same_v<M, OpenOrder> || std::is_same_v<M, OrderStatus> ||
                             std::is_same_v<M, in::OpenOrderEnd>) {
          return Slot::OpenOrders;
        } else {
          return std::nullopt;
        }
      },
      message);
}

Destination route(const Incoming& message, const RoutingTable& table) {
  Destination to;
  // A message of a fenced or idle kind still gets its bookkeeping and stream delivery below. For
  // example, an OpenOrder behind an OpenOrders fence has no slot but keeps order_streams and
  // OrderIdShown.
  if (auto slot = slot_of(message)) to.slot = open_slot(table, *slot);
  std::visit(
      [&]<class M>(const M& m) {
        if constexpr (std::is_same_v<M, in::NextValidId>) {
          to.bookkeeping = Bookkeeping::NextValidId;
        } else if constexpr (std::is_same_v<M, in::ManagedAccounts>) {
          to.bookkeeping = Bookkeeping::ManagedAccounts;
        } else if constexpr (std::is_same_v<M, TwsMessage>) {
          // A request id wins. The return leaves order_streams and about_order unset, so with
          // request 7 in flight an error with id 7 reaches only that request. With no such request
          // it reaches the streams and the watchers of order 7.
          if (in_flight(table, m.id)) {
            to.request = m.id;
            return;
          }
          // Id -1 also goes to every order stream, but sets no about_order since the id is
          // negative.
          if (m.id == -1) to.bookkeeping = Bookkeeping::ConnectionMessage;
          to.order_streams = true;
          if (m.id >= 0) to.about_order = m.id;
        } else if constexpr (std::is_same_v<M, AccountSummaryRow> ||
                             std::is_same_v<M, in::AccountSummaryEnd> ||
                             std::is_same_v<M, in::ContractData> ||
                             std::is_same_v<M, in::ContractDataEnd> ||
                             std::is_same_v<M, in::SymbolSamples> || std::is_same_v<M, PnlUpdate> ||
                             std::is_same_v<M, in::ExecutionEnd>) {
          // Once the request is gone, these answers get an empty Destination and are dropped.
          if (in_flight(table, m.req_id)) to.request = m.req_id;
        } else if constexpr (std::is_same_v<M, OpenOrder>) {
          to.order_streams = true;
          to.bookkeeping = Bookkeeping::OrderIdShown;
          // Orders entered in TWS all carry order id 0: a record of theirs answers no request.
          if (m.order.order_id != 0) to.about_order = m.order.order_id;
        } else if constexpr (std::is_same_v<M, OrderStatus>) {
          to.order_streams = true;
          to.bookkeeping = Bookkeeping::OrderIdShown;
          to.about_order = m.order_id;
        } else if constexpr (std::is_same_v<M, in::CurrentTime>) {
          // With no fence outstanding a time answer goes nowhere.
          if (!table.fences.empty()) to.bookkeeping = Bookkeeping::FenceAnswered;
        } else if constexpr (std::is_same_v<M, Execution>) {
          // Fills TWS pushes unasked carry -1, which is never a request's id.
          if (in_flight(table, m.req_id)) {
            to.request = m.req_id;
          } else {
            // Unasked fills reach the order streams but no single-order watcher, since about_order
            // stays unset.
            to.order_streams = true;
          }
        } else if constexpr (std::is_same_v<M, CommissionReport>) {
          // A commission report carries no order or request id, so only the streams get it.
          to.order_streams = true;
        }
      },
      message);
  return to;
}

std::vector<std::shared_ptr<Inbox>> recipients(const Destination& destination,
                                               const RoutingTable& table) {
  std::vector<std::shared_ptr<Inbox>> out;
  // route names a request only when its id is in the table, so the table must not change between
  // route and this call, or `at` throws std::out_of_range.
  if (destination.request) out.push_back(table.requests.at(*destination.request));
  // Non-null under the same condition: open_slot returned the kind only for a set inbox.
  if (destination.slot) out.push_back(table.slots[slot_index(*destination.slot)]);
  for (const auto& watcher : table.watchers) {
    // A watcher with an id takes only answers naming that order; one without takes all order news.
    // A message with no about_order never matches an id watcher.
    bool wanted =
        watcher.order_id ? watcher.order_id == destination.about_order : destination.order_streams;
    if (wanted) out.push_back(watcher.inbox);
  }
  return out;
}

// Stops at the first fence not yet lapsed, so a lapsed fence queued behind it stays until that one
// goes.
void drop_lapsed_fences(RoutingTable& table, Deadline now) {
  while (!table.fences.empty() && table.fences.front().expires < now) table.fences.pop_front();
}

}  // namespace orvantix::ibkr::tws
