// The IBKR order-stream thread: open orders and statuses from the order-update stream as Orders events.
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/diagnostics.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/stream.hpp"

namespace orvantix::ibkr {

namespace {

bool is_final(const core::Order& order) {
  return order.status && core::is_final_status(*order.status);
}

// What the stream knows of the orders it has seen, by the key ibkr_order_key gives them (the
// order id; the permanent id for orders entered in TWS, which all carry order id 0).
struct KnownOrders {
  // A status can arrive before its order's open-order record; it waits here until then.
  std::unordered_map<std::string, tws::OpenOrder> open_orders;
  std::unordered_map<std::string, tws::OrderStatus> statuses;
  // The orders an error of TWS ended, with the status it gave them. TWS may send no status
  // after such an error, and a later report of an older state must not bring the order back.
  std::unordered_map<std::string, std::string> ended;

  core::Order order(const tws::OpenOrder& open, const std::string& key) const {
    auto status = statuses.find(key);
    core::Order out = map_ibkr_order_fields(
        open, status == statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(status->second));
    if (auto end = ended.find(key); end != ended.end() && !is_final(out)) out.status = end->second;
    return out;
  }

  // The order an error about `message.id` ends, when it ends one this session knows: listed by
  // TWS, or placed by this client (TWS may refuse an order before it ever reports it).
  std::optional<core::Order> end_by(const tws::TwsMessage& message, const IbkrBroker& broker) {
    if (message.id <= 0) return std::nullopt;  // a notice, or about an order entered in TWS
    const std::string key = std::to_string(message.id);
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
    if (is_final(before)) return std::nullopt;  // final stays final: a fill is not undone
    core::diag("[ibkr] order {} ended by TWS error {}: {}", key, message.code, message.text);
    ended.emplace(key, *status);
    return order(*record, key);
  }
};

// False when the loop ended because the connection to TWS was lost.
bool ibkr_order_stream_loop(tws::OrderUpdateStream& subscription, IbkrBroker& broker,
                            const core::EventSender& events, const std::atomic<bool>& shutdown) {
  KnownOrders known;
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
    std::string account_id = broker.account_id();
    std::optional<core::Order> order;
    if (auto* status = std::get_if<tws::OrderStatus>(&**next)) {
      std::string key = ibkr_order_key(status->order_id, status->perm_id);
      known.statuses[key] = *status;
      if (auto open = known.open_orders.find(key); open != known.open_orders.end()) {
        order = known.order(open->second, key);
      }
    } else if (auto* open = std::get_if<tws::OpenOrder>(&**next)) {
      std::string key = ibkr_order_key(open->order.order_id, open->order.perm_id);
      known.open_orders[key] = *open;
      order = known.order(*open, key);
    } else if (auto* message = std::get_if<tws::TwsMessage>(&**next)) {
      order = known.end_by(*message, broker);
    }
    if (!order) continue;  // executions, commission reports, notices, or a status still waiting
    if (!events.send(core::event::Orders{std::move(account_id), {std::move(*order)}})) return true;
  }
}

}  // namespace

void ibkr_order_stream_thread(core::EventSender events, tws::OrderUpdateStream subscription,
                              std::shared_ptr<IbkrBroker> broker, std::shared_ptr<std::atomic<bool>> shutdown) {
  run_thread_body("order stream", broker, [&] {
    bool connection_up = ibkr_order_stream_loop(subscription, *broker, events, *shutdown);
    if (!connection_up && !shutdown->load(std::memory_order_relaxed)) broker->connection_lost();
    { tws::OrderUpdateStream gone = std::move(subscription); }
    core::diag("[ibkr] order stream thread exited");
    broker.reset();
    shutdown.reset();
    events.release();
  });
}

}  // namespace orvantix::ibkr
