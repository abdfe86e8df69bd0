// The IBKR order-stream thread: open orders and statuses from the order-update stream as Orders events.
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/diagnostics.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/stream.hpp"

namespace orvantix::ibkr {

namespace {

// False when the loop ended because the connection to TWS was lost.
bool ibkr_order_stream_loop(tws::OrderUpdateStream& subscription, IbkrBroker& broker,
                            const core::EventSender& events, const std::atomic<bool>& shutdown) {
  // A status can arrive before its order's open-order record; it waits here until then.
  std::unordered_map<int, tws::OpenOrder> open_orders_by_id;
  std::unordered_map<int, tws::OrderStatus> statuses_by_id;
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
    const auto read_at = std::chrono::steady_clock::now();  // the age of the report it makes
    std::string account_id = broker.account_id();
    std::optional<core::Order> order;
    if (auto* status = std::get_if<tws::OrderStatus>(&**next)) {
      statuses_by_id[status->order_id] = *status;
      if (auto open = open_orders_by_id.find(status->order_id); open != open_orders_by_id.end()) {
        order = map_ibkr_order_fields(open->second, *status);
      }
    } else if (auto* open = std::get_if<tws::OpenOrder>(&**next)) {
      int id = open->order.order_id;
      open_orders_by_id[id] = *open;
      auto status = statuses_by_id.find(id);
      order = map_ibkr_order_fields(
          *open, status == statuses_by_id.end() ? std::nullopt : std::optional<tws::OrderStatus>(status->second));
    }
    if (!order) continue;  // executions, commission reports, notices, or a status still waiting
    if (!events.send(core::event::Orders{std::move(account_id), {std::move(*order)}, read_at})) return true;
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
