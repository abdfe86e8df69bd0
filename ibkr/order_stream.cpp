// The IBKR order-stream thread: open orders and statuses from the order-update stream as Orders
// events.
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diagnostics.hpp"
#include "ibkr/mapping.hpp"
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
  // The orders that ended, with the first final status they were given, by TWS's records or
  // by an error of TWS. TWS may send no status after such an error, and a later report of an
  // older state must not bring the order back, nor a later final word replace the first.
  struct End {
    std::string status;
    // Given by TWS's refusal of an order it had not acknowledged (100, 103, 110, 200): a
    // record of the order arriving after it proves the order live after all.
    bool before_acknowledgement = false;
  };
  std::unordered_map<std::string, End> ended;

  // A record of the order `key` arrived: an end given before its acknowledgement gives way.
  void heard_of(const std::string& key) {
    auto end = ended.find(key);
    if (end == ended.end() || !end->second.before_acknowledgement) return;
    core::diag("[ibkr] order {} reported by TWS after its refusal: it is live, not {}", key,
               end->second.status);
    ended.erase(end);
  }

  core::Order order(const tws::OpenOrder& open, const std::string& key) {
    auto status = statuses.find(key);
    core::Order out = map_ibkr_order_fields(
        open,
        status == statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(status->second),
        key);
    if (auto end = ended.find(key); end != ended.end()) {
      out.status = end->second.status;
    } else if (ibkr_final_status(out.status)) {
      ended.emplace(key, End{*out.status});
    }
    return out;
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
    const bool acknowledged = open != open_orders.end() || statuses.contains(key);
    auto status = ibkr_order_ending(message.code, acknowledged);
    if (!status) return std::nullopt;
    std::optional<tws::OpenOrder> record;
    if (open != open_orders.end()) {
      record = open->second;
    } else {
      record = broker.placed_order(message.id);
    }
    if (!record) return std::nullopt;
    core::Order before = order(*record, key);
    if (ibkr_final_status(before.status))
      return std::nullopt;  // final stays final: a fill is not undone
    core::diag("[ibkr] order {} ended by TWS error {}: {}", key, message.code, message.text);
    ended.emplace(key, End{*status, !acknowledged});
    return order(*record, key);
  }
};

// TWS's words about its own link to IB's servers, which reach every order stream.
constexpr int kLinkLost = 1100;
constexpr int kLinkRestoredDataLost = 1101;
constexpr int kLinkRestored = 1102;

// Tells the session what TWS said of its link, when `message` is one of those notices; on a
// return after data loss, asks for the subscriptions TWS dropped. False when it is no such
// notice; a failed send is the caller's to see at its next send.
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
      known.heard_of(key);
      known.statuses[key] = *status;
      if (auto open = known.open_orders.find(key); open != known.open_orders.end()) {
        order = known.order(open->second, key);
        note_session_order(broker, open->second, *order);
      }
    } else if (auto* open = std::get_if<tws::OpenOrder>(&**next)) {
      std::string key = keys.key_of(ibkr_order_ids(*open));
      known.heard_of(key);
      known.open_orders[key] = *open;
      order = known.order(*open, key);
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
