// The IBKR order-stream thread: open orders and statuses from the order-update stream as Orders
// events.
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diagnostics.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/order_end.hpp"
#include "ibkr/session_orders.hpp"
#include "ibkr/stream.hpp"

namespace orvantix::ibkr {

namespace {

// What the stream knows of the orders it has seen, by the key OrderKeys gives them (order ids
// are counted per client id and may begin again; orders entered in TWS all carry order id 0).
struct KnownOrders {
  // A status can arrive before its order's open-order record; it waits here until then.
  std::unordered_map<std::string, tws::OpenOrder> open_orders;
  std::unordered_map<std::string, tws::OrderStatus> statuses;
  // Each order's way to its end (ibkr_order_course). TWS may send no status after the error
  // that ends an order, and a later report of an older state must not bring the order back,
  // nor a later final word replace the first.
  std::unordered_map<std::string, OrderCourse> courses;

  // The order as its open-order record and its latest status show it.
  core::Order as_recorded(const tws::OpenOrder& open, const std::string& key) const {
    auto status = statuses.find(key);
    return map_ibkr_order_fields(
        open,
        status == statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(status->second),
        key);
  }

  // The order as its records now show it, its course moved on by them: the end the course
  // gave it stands over the records' status.
  core::Order follow(const tws::OpenOrder& open, const std::string& key) {
    core::Order out = as_recorded(open, key);
    OrderCourse& course = courses[key];
    const bool refused_before = course.end && course.end->before_acknowledgement;
    course = ibkr_order_course(course, OrderReported{out.status.value_or("")});
    if (refused_before && !(course.end && course.end->before_acknowledgement)) {
      core::diag("[ibkr] order {} reported by TWS after its refusal: it is live", key);
    }
    if (course.end) out.status = course.end->status;
    return out;
  }

  // A status of an order whose open-order record has not come yet: it acknowledges the order.
  void acknowledge(const tws::OrderStatus& status, const std::string& key) {
    OrderCourse& course = courses[key];
    course = ibkr_order_course(course, OrderReported{map_ibkr_order_status(status.status)});
  }

  // The order an error about `message.id` ends, when it ends one this session knows: listed by
  // TWS, or placed by this client (TWS may refuse an order before it ever reports it).
  std::optional<core::Order> end_by(const tws::TwsMessage& message, const IbkrBroker& broker) {
    if (message.id <= 0) return std::nullopt;  // a notice, or about an order entered in TWS
    // TWS's errors go to the client that sent the request, so they name its own orders.
    auto newest = broker.order_keys().newest(broker.client_id(), message.id);
    if (!newest) return std::nullopt;
    const std::string& key = *newest;
    auto open = open_orders.find(key);
    std::optional<tws::OpenOrder> record;
    if (open != open_orders.end()) {
      record = open->second;
    } else {
      record = broker.placed_order(message.id);
    }
    if (!record) return std::nullopt;
    OrderCourse& course = courses[key];
    const bool had_ended = course.end.has_value();
    course = ibkr_order_course(course, message);
    if (had_ended || !course.end) return std::nullopt;  // final stays final: a fill is not undone
    core::diag("[ibkr] order {} ended by TWS error {}: {}", key, message.code, message.text);
    core::Order out = as_recorded(*record, key);
    out.status = course.end->status;
    return out;
  }
};

// TWS's words about its own link to IB's servers and about this connection, which reach every
// order stream.
constexpr int kLinkLost = 1100;
constexpr int kLinkRestoredDataLost = 1101;
constexpr int kLinkRestored = 1102;
constexpr int kSocketPortReset = 1300;  // the connection is dropped; the text names the new port

// Tells the session what TWS said of its link or of this connection, when `message` is one of
// those notices; on a return after data loss, asks for the subscriptions TWS dropped. False
// when it is no such notice; a failed send is the caller's to see at its next send.
bool report_gateway_link(const tws::TwsMessage& message, IbkrBroker& broker,
                         const core::EventSender& events) {
  if (message.id != -1) return false;
  switch (message.code) {
    case kLinkLost:
      core::diag("[ibkr] TWS/Gateway lost its link to IB: {}", message.text);
      (void)events.send(core::event::GatewayLink{message.text});
      return true;
    case kLinkRestoredDataLost: broker.resubscribe_after_data_loss(); [[fallthrough]];
    case kLinkRestored:
      core::diag("[ibkr] TWS/Gateway link to IB restored: {}", message.text);
      (void)events.send(core::event::GatewayLink{std::nullopt});
      return true;
    case kSocketPortReset:
      core::diag("[ibkr] TWS/Gateway drops the connection: {}", message.text);
      (void)events.send(core::event::ConnectionDropped{message.text});
      return true;
    default: return false;
  }
}

void note_session_order(IbkrBroker& broker, const tws::OpenOrder& open, const core::Order& order) {
  if (const auto& orders = broker.session_orders()) orders->note(ibkr_order_ids(open), order);
}

// False when the loop ended because the connection to TWS was lost.
bool ibkr_order_stream_loop(tws::OrderUpdateStream& subscription,
                            const std::vector<tws::OpenOrderItem>& listed, IbkrBroker& broker,
                            const core::EventSender& events, const std::atomic<bool>& shutdown) {
  KnownOrders known;
  OrderKeys& keys = broker.order_keys();
  for (const auto& item : listed) {
    if (const auto* status = std::get_if<tws::OrderStatus>(&item)) {
      known.statuses[keys.key_of(ibkr_order_ids(*status))] = *status;
    } else {
      const auto& open = std::get<tws::OpenOrder>(item);
      known.open_orders[keys.key_of(ibkr_order_ids(open))] = open;
    }
  }
  // TWS listed them, so it has acknowledged them: a refusal naming one answers a later request.
  for (const auto& [key, open] : known.open_orders) (void)known.follow(open, key);
  for (const auto& [key, status] : known.statuses) {
    if (!known.open_orders.contains(key)) known.acknowledge(status, key);
  }
  const auto idle_sleep = broker.settings().order_idle_sleep;
  while (true) {
    if (shutdown.load(std::memory_order_relaxed)) return true;
    auto next = subscription.try_next();
    // Our client reports the end of the connection once the queue is drained.
    if (!next) return false;
    if (!*next) {
      std::this_thread::sleep_for(idle_sleep);
      continue;
    }
    if (auto* message = std::get_if<tws::TwsMessage>(&**next)) {
      if (report_gateway_link(*message, broker, events)) continue;
    }
    const auto read_at = std::chrono::steady_clock::now();  // the age of the report it makes
    std::string account_id = broker.account_id();
    std::optional<core::Order> order;
    if (auto* status = std::get_if<tws::OrderStatus>(&**next)) {
      std::string key = keys.key_of(ibkr_order_ids(*status));
      known.statuses[key] = *status;
      if (auto open = known.open_orders.find(key); open != known.open_orders.end()) {
        order = known.follow(open->second, key);
        note_session_order(broker, open->second, *order);
      } else {
        known.acknowledge(*status, key);
      }
    } else if (auto* open = std::get_if<tws::OpenOrder>(&**next)) {
      std::string key = keys.key_of(ibkr_order_ids(*open));
      known.open_orders[key] = *open;
      order = known.follow(*open, key);
      note_session_order(broker, *open, *order);
    } else if (auto* message = std::get_if<tws::TwsMessage>(&**next)) {
      order = known.end_by(*message, broker);
      if (order) {
        // An order an error ended works no more: the connection after this one has no end
        // of it to tell.
        if (auto open = known.open_orders.find(*order->order_chain_id);
            open != known.open_orders.end()) {
          note_session_order(broker, open->second, *order);
        } else if (auto placed = broker.placed_order(message->id)) {
          note_session_order(broker, *placed, *order);
        }
      }
    }
    if (!order) continue;  // executions, commission reports, notices, or a status still waiting
    if (!events.send(core::event::Orders{std::move(account_id), {std::move(*order)}, read_at}))
      return true;
  }
}

}  // namespace

void ibkr_order_stream_thread(core::EventSender events, tws::OrderUpdateStream subscription,
                              std::vector<tws::OpenOrderItem> listed,
                              std::shared_ptr<IbkrBroker> broker,
                              std::shared_ptr<std::atomic<bool>> shutdown) {
  run_thread_body("order stream", broker, [&] {
    bool connection_up = ibkr_order_stream_loop(subscription, listed, *broker, events, *shutdown);
    if (!connection_up && !shutdown->load(std::memory_order_relaxed)) broker->connection_lost();
    { tws::OrderUpdateStream gone = std::move(subscription); }
    core::diag("[ibkr] order stream thread exited");
    broker.reset();
    shutdown.reset();
    events.release();
  });
}

}  // namespace orvantix::ibkr
