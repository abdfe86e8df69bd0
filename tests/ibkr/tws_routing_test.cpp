// Tests of where the reader sends each message TWS sends, against tables of what waits for answers,
// and of which fences have lapsed.
#include "ibkr/tws/routing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ibkr/tws/inbox.hpp"

namespace orvantix::ibkr::tws {

// Failures name the destination rather than its bytes.
void PrintTo(const Destination& to, std::ostream* out) {
  // Turns a present value into the text of its integer and an empty one into "-", so a destination
  // for kRequest with no slot prints "request 2147483646, slot -"; the cast to int lets one lambda
  // serve the int ids and the Slot enum alike.
  auto optional = [](const auto& value) {
    return value ? std::to_string(static_cast<int>(*value)) : "-";
  };
  *out << "{request " << optional(to.request) << ", slot " << optional(to.slot)
       << ", order streams " << to.order_streams << ", about order " << optional(to.about_order)
       << ", bookkeeping " << static_cast<int>(to.bookkeeping) << "}";
}

namespace {

// What a case has waiting: requests by id, the kinds with a request in flight, and the fences
// still unanswered, oldest first.
struct Waiting {
  // Each id here gets its own inbox in the table's requests map, so an answer carrying that id has
  // somewhere to go.
  std::vector<int> requests;
  // Each kind listed gets an inbox at its enum's index in the table's slots array; a kind left out
  // has no request in flight.
  std::vector<Slot> slots;
  // Order matters: the first entry stands for the oldest fence, the one the next time answer
  // settles.
  std::vector<Slot> fences;
};

// Builds a fresh table with a new inbox for every waiting request and kind; fences get a default
// Deadline, since these routing cases turn only on which fences are out and in what order, not on
// when they lapse.
RoutingTable table_of(const Waiting& waiting) {
  RoutingTable table;
  for (int id : waiting.requests) table.requests[id] = std::make_shared<Inbox>();
  for (Slot slot : waiting.slots)
    table.slots[static_cast<std::size_t>(slot)] = std::make_shared<Inbox>();
  for (Slot slot : waiting.fences) table.fences.push_back(Fence{slot, Deadline{}});
  return table;
}

// Request ids count down from the top of the range and order ids up from TWS's next valid id.
constexpr int kRequest = 2147483646;
// A second id in flight, one below kRequest, so the cases check that an answer picks its own id
// out of several rather than whatever request is there.
constexpr int kOtherRequest = 2147483645;
// Far below the request ids, so an error carrying it never matches a request and is read as an
// order's.
constexpr int kOrder = 12;

// Table-driven: each case routes one message against the table its Waiting builds and compares the
// whole Destination, so a case fails on any extra recipient too; an empty Destination means the
// message is dropped.
TEST(TwsRouting, EveryMessageGoesWhereWhatIsWaitingSays) {
  struct Case {
    const char* name;
    Incoming message;
    Waiting waiting;
    Destination expected;
  };
  using enum Slot;
  // Grouped as answers carrying a request id, errors and notices whose id may be a request's or an
  // order's, id-less answers routed by kind and held back by fences, and finally fence answers and
  // unread messages.
  const Case cases[] = {
      // Answers that carry their request's id.
      {"an answer goes to the request of its id",
       AccountSummaryRow{.req_id = kRequest},
       {.requests = {kRequest, kOtherRequest}},
       {.request = kRequest}},
      {"an answer for a request no longer in flight is dropped",
       AccountSummaryRow{.req_id = kRequest},
       {.requests = {kOtherRequest}},
       {}},
      {"an end marker goes to its request",
       in::AccountSummaryEnd{.req_id = kRequest},
       {.requests = {kRequest}},
       {.request = kRequest}},
      {"contract data goes to its request",
       in::ContractData{.req_id = kRequest},
       {.requests = {kRequest}},
       {.request = kRequest}},
      {"the contract data end of a request no longer in flight is dropped",
       in::ContractDataEnd{.req_id = kRequest},
       {},
       {}},
      {"symbol samples go to their request",
       in::SymbolSamples{.req_id = kRequest},
       {.requests = {kRequest}},
       {.request = kRequest}},
      {"a profit-and-loss update goes to its subscription",
       PnlUpdate{.req_id = kRequest},
       {.requests = {kRequest}},
       {.request = kRequest}},
      {"a profit-and-loss update after its stream was released is dropped",
       PnlUpdate{.req_id = kRequest},
       {},
       {}},
      {"an executions end goes to its request",
       in::ExecutionEnd{.req_id = kRequest},
       {.requests = {kRequest}},
       {.request = kRequest}},
      {"an execution asked for goes to its request alone",
       Execution{.req_id = kRequest},
       {.requests = {kRequest}},
       {.request = kRequest}},
      {"a fill TWS pushes unasked goes to the order streams",
       Execution{.req_id = -1},
       {.requests = {kRequest}},
       {.order_streams = true}},
      {"an execution for a request no longer in flight goes to the order streams",
       Execution{.req_id = kRequest},
       {},
       {.order_streams = true}},
      {"a commission report goes to the order streams",
       CommissionReport{},
       {.requests = {kRequest}},
       {.order_streams = true}},

      // Errors and notices: the id is a request's while one is in flight, else an order's.
      {"an error for a request in flight goes to it alone",
       TwsMessage{.id = kRequest, .code = 321},
       {.requests = {kRequest}},
       {.request = kRequest}},
      {"an error for an order id goes to the order streams and that order's cancels",
       TwsMessage{.id = kOrder, .code = 201},
       {.requests = {kRequest}},
       {.order_streams = true, .about_order = kOrder}},
      {"an error for a request no longer in flight is taken for an order's",
       TwsMessage{.id = kRequest, .code = 321},
       {},
       {.order_streams = true, .about_order = kRequest}},
      {"an error with no id is the connection's and goes to the order streams",
       TwsMessage{.id = -1, .code = 326},
       {.requests = {kRequest}},
       {.order_streams = true, .bookkeeping = Bookkeeping::ConnectionMessage}},
      {"a notice with no id alike",
       TwsMessage{.id = -1, .code = 2104},
       {},
       {.order_streams = true, .bookkeeping = Bookkeeping::ConnectionMessage}},
      {"another negative id goes to the order streams only",
       TwsMessage{.id = -2, .code = 1100},
       {},
       {.order_streams = true}},

      // Answers without ids: the one request of their kind, unless a fence holds the kind back.
      {"a position goes to the positions request",
       PositionRow{},
       {.slots = {Positions, OpenOrders}},
       {.slot = Positions}},
      {"a position with no positions request waiting is dropped",
       PositionRow{},
       {.slots = {OpenOrders}},
       {}},
      {"a position behind a fence is dropped",
       PositionRow{},
       {.slots = {Positions}, .fences = {Positions}},
       {}},
      {"a fence of another kind does not hold a position back",
       PositionRow{},
       {.slots = {Positions}, .fences = {OpenOrders}},
       {.slot = Positions}},
      {"the positions end goes to the positions request",
       in::PositionEnd{},
       {.slots = {Positions}},
       {.slot = Positions}},
      {"the positions end behind the second of two fences is dropped",
       in::PositionEnd{},
       {.slots = {Positions}, .fences = {OpenOrders, Positions}},
       {}},
      // Every open order and status raises the order-id sequence above its id.
      {"an open order goes to the snapshot and the order streams",
       OpenOrder{},
       {.slots = {OpenOrders}},
       {.slot = OpenOrders, .order_streams = true, .bookkeeping = Bookkeeping::OrderIdShown}},
      {"an open order goes to that order's placement and cancels too",
       OpenOrder{.order = {.order_id = kOrder}},
       {.slots = {OpenOrders}},
       {.slot = OpenOrders,
        .order_streams = true,
        .about_order = kOrder,
        .bookkeeping = Bookkeeping::OrderIdShown}},
      {"an open order behind a fence still reaches the order streams",
       OpenOrder{},
       {.slots = {OpenOrders}, .fences = {OpenOrders}},
       {.order_streams = true, .bookkeeping = Bookkeeping::OrderIdShown}},
      {"an order status goes to the snapshot, the order streams and that order's cancels",
       OrderStatus{.order_id = kOrder},
       {.slots = {OpenOrders}},
       {.slot = OpenOrders,
        .order_streams = true,
        .about_order = kOrder,
        .bookkeeping = Bookkeeping::OrderIdShown}},
      {"an order status with no snapshot waiting goes to the streams and cancels",
       OrderStatus{.order_id = kOrder},
       {},
       {.order_streams = true, .about_order = kOrder, .bookkeeping = Bookkeeping::OrderIdShown}},
      {"the open orders end goes to the snapshot alone",
       in::OpenOrderEnd{},
       {.slots = {OpenOrders}},
       {.slot = OpenOrders}},
      {"the managed accounts are the connection's and the request's",
       in::ManagedAccounts{},
       {.slots = {ManagedAccounts}},
       {.slot = ManagedAccounts, .bookkeeping = Bookkeeping::ManagedAccounts}},
      {"the managed accounts at connect are the connection's alone",
       in::ManagedAccounts{},
       {},
       {.bookkeeping = Bookkeeping::ManagedAccounts}},
      {"the next valid id is the connection's and the request's",
       in::NextValidId{.order_id = 40},
       {.slots = {NextValidId}},
       {.slot = NextValidId, .bookkeeping = Bookkeeping::NextValidId}},
      {"the next valid id behind a fence is the connection's alone",
       in::NextValidId{.order_id = 40},
       {.slots = {NextValidId}, .fences = {NextValidId}},
       {.bookkeeping = Bookkeeping::NextValidId}},

      // The answers to fences, and what this client does not read.
      {"the time answers the oldest fence",
       in::CurrentTime{},
       {.slots = {Positions}, .fences = {Positions}},
       {.bookkeeping = Bookkeeping::FenceAnswered}},
      {"the time with no fence out is dropped", in::CurrentTime{}, {}, {}},
      {"a message this client does not read is dropped",
       in::Unknown{.message_id = 88},
       {.requests = {kRequest}, .slots = {Positions, OpenOrders, ManagedAccounts, NextValidId}},
       {}},
  };
  // The trace names the failing case, and PrintTo above shows the destinations field by field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own table, so no inbox or fence carries over from an earlier case.
    EXPECT_EQ(route(c.message, table_of(c.waiting)), c.expected);
  }
}

// recipients turns a destination into the inboxes to deliver to: the request's or slot's inbox
// first, then the watchers in the order they were added, taking every stream (no order id) and
// only those cancels whose order id matches about_order.
TEST(TwsRouting, RecipientsAreTheInboxesADestinationNames) {
  RoutingTable table = table_of({.requests = {kRequest}, .slots = {Slot::OpenOrders}});
  // Holds the table's own shared pointers, so the expected lists compare by identity with what
  // recipients returns.
  auto request = table.requests.at(kRequest);
  auto snapshot = table.slots[static_cast<std::size_t>(Slot::OpenOrders)];
  auto stream = std::make_shared<Inbox>();
  auto cancel = std::make_shared<Inbox>();
  auto other_cancel = std::make_shared<Inbox>();
  auto late_stream = std::make_shared<Inbox>();
  // A watcher with no order id is an order stream; one with an id is a cancel for that order. The
  // cancel for kOrder + 1 is there to show that a message about kOrder passes it by.
  table.watchers = {{std::nullopt, stream},
                    {kOrder, cancel},
                    {kOrder + 1, other_cancel},
                    {std::nullopt, late_stream}};
  using Inboxes = std::vector<std::shared_ptr<Inbox>>;
  struct Case {
    const char* name;
    Destination destination;
    Inboxes expected;
  };
  // Watchers keep their list order rather than being grouped by kind, which is why the cancel
  // lands between the two streams in the fourth case.
  const Case cases[] = {
      {"dropped", {}, {}},
      {"a request", {.request = kRequest}, {request}},
      {"the order streams, in the order they were opened",
       {.order_streams = true},
       {stream, late_stream}},
      {"the snapshot, the streams and one order's cancels",
       {.slot = Slot::OpenOrders, .order_streams = true, .about_order = kOrder},
       {snapshot, stream, cancel, late_stream}},
      {"the connection's bookkeeping alone", {.bookkeeping = Bookkeeping::FenceAnswered}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors of shared pointers compare pointer by pointer, so the test needs the very inboxes
    // from the table, not equal ones.
    EXPECT_EQ(recipients(c.destination, table), c.expected);
  }
}

// drop_lapsed_fences removes fences from the front only while each has expired strictly before
// now, and stops at the first that still holds.
TEST(TwsRouting, OnlyTheOldestFencesThatLapsedBeforeNowAreDropped) {
  // Set 100 seconds past the default Deadline so that one millisecond either side stays a valid
  // time point.
  const Deadline now = Deadline{} + std::chrono::seconds(100);
  const Deadline before = now - std::chrono::milliseconds(1);
  const Deadline after = now + std::chrono::milliseconds(1);
  struct Case {
    const char* name;
    std::vector<Fence> fences;  // oldest first
    std::vector<Fence> kept;
  };
  using enum Slot;
  // The "lapses now" case fixes the comparison as strict: a fence whose deadline equals now is
  // kept.
  const Case cases[] = {
      {"none out", {}, {}},
      {"one that lapsed", {{Positions, before}}, {}},
      {"one that has not lapsed", {{Positions, after}}, {{Positions, after}}},
      {"one that lapses now still holds", {{Positions, now}}, {{Positions, now}}},
      {"the lapsed ones before the first that holds, of any kind",
       {{Positions, before}, {OpenOrders, before}, {Positions, after}, {NextValidId, after}},
       {{Positions, after}, {NextValidId, after}}},
      // TWS answers in order, so a fence behind one still out stays out with it.
      {"a lapsed one behind one that holds stays",
       {{Positions, after}, {OpenOrders, before}},
       {{Positions, after}, {OpenOrders, before}}},
  };
  // Comparison goes through pairs of kind and deadline, so the check needs only those two fields
  // of each fence.
  auto kinds_and_times = [](const auto& fences) {
    std::vector<std::pair<Slot, Deadline>> out;
    for (const Fence& fence : fences) out.emplace_back(fence.slot, fence.expires);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingTable table;
    // Fences are copied into an otherwise empty table, so only the fence list can affect what is
    // dropped.
    table.fences.assign(c.fences.begin(), c.fences.end());
    drop_lapsed_fences(table, now);
    EXPECT_EQ(kinds_and_times(table.fences), kinds_and_times(c.kept));
  }
}

}  // namespace
}  // namespace orvantix::ibkr::tws
