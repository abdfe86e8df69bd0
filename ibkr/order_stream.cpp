// The IBKR order-stream thread: open orders and statuses from the order-update stream as Orders events.
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/diagnostics.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/stream.hpp"

namespace orvantix::ibkr {

namespace {

// TWS's words about its own link to IB's servers, which reach every order stream.
constexpr int kLinkLost = 1100;
constexpr int kLinkRestoredDataLost = 1101;
constexpr int kLinkRestored = 1102;

// Tells the session what TWS said of its link, when `message` is one of those notices; on a
// return after data loss, asks for the subscriptions TWS dropped. False when it is no such
// notice; a failed send is the caller's to see at its next send.
bool report_gateway_link(const tws::TwsMessage& message, IbkrBroker& broker, const core::EventSender& events) {
  if (message.id != -1) return false;
  switch (message.code) {
    case kLinkLost:
      core::diag("[ibkr] TWS/Gateway lost its link to IB: {}", message.text);
      (void)events.send(core::event::GatewayLink{message.text});
      return true;
    case kLinkRestoredDataLost:
      broker.resubscribe_after_data_loss();
      [[fallthrough]];
    case kLinkRestored:
      core::diag("[ibkr] TWS/Gateway link to IB restored: {}", message.text);
      (void)events.send(core::event::GatewayLink{std::nullopt});
      return true;
    default:
      return false;
  }
}

void note_session_order(IbkrBroker& broker, const tws::OpenOrder& open, const core::Order& order) {
  if (const auto& orders = broker.session_orders()) orders->note(open, order);
}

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
    if (auto* message = std::get_if<tws::TwsMessage>(&**next)) {
      if (report_gateway_link(*message, broker, events)) continue;
    }
    std::string account_id = broker.account_id();
    std::optional<core::Order> order;
    if (auto* status = std::get_if<tws::OrderStatus>(&**next)) {
      statuses_by_id[status->order_id] = *status;
      if (auto open = open_orders_by_id.find(status->order_id); open != open_orders_by_id.end()) {
        order = map_ibkr_order_fields(open->second, *status);
        note_session_order(broker, open->second, *order);
      }
    } else if (auto* open = std::get_if<tws::OpenOrder>(&**next)) {
      int id = open->order.order_id;
      open_orders_by_id[id] = *open;
      auto status = statuses_by_id.find(id);
      order = map_ibkr_order_fields(
          *open, status == statuses_by_id.end() ? std::nullopt : std::optional<tws::OrderStatus>(status->second));
      note_session_order(broker, *open, *order);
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
