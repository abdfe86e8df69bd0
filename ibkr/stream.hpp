// The IBKR event stream: its starter and the position-poll, order-stream and profit-and-loss
// threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker.hpp"
#include "ibkr/broker.hpp"
#include "ibkr/tws/client.hpp"

namespace orvantix::ibkr {

// What ibkr_connect puts into the stream starter, in this order.
struct IbkrStreamCaptures {
  tws::OrderUpdateStream order_update_subscription;
  tws::PnlStream pnl_subscription;
  // The account `pnl_subscription` was opened for. A switch may come before the thread runs,
  // so the thread cannot learn it from the broker.
  std::string pnl_account;
  // The open-order list taken at connect, as TWS sent it: the order stream opens after it,
  // so it starts knowing those orders, and an error that ends one of them is seen.
  std::vector<tws::OpenOrderItem> listed_orders;
  std::shared_ptr<IbkrBroker> broker;
  std::shared_ptr<std::atomic<bool>> shutdown;
};

// Creates the event channel, hands the broker a sender for its AccountSwitched events and
// starts the position-poll thread, which starts the other two. Returns at once; never fails.
core::BrokerResult<core::StartedStream> ibkr_start_stream(IbkrStreamCaptures captures);

// Each thread prints one "[ibkr] ... exited" line and lets go of its sender last, so the
// channel closes once all three have ended (and the broker let go of its own sender).

// Runs the body of one of the three threads. An exception escaping it (bad_alloc, a thread
// the system refuses to start) would end the program; instead the thread prints one line,
// "[ibkr] <name> thread exited after an error: ...", and ends the stream as a lost
// connection does.
// The broker is held weakly, so the body keeps its own order of letting go of it.
void run_thread_body(std::string_view name, const std::weak_ptr<IbkrBroker>& broker,
                     const std::function<void()>& body);

// Sends the current account's positions every poll cycle. Ends on the shutdown flag, an
// empty client slot, a lost connection or a failed send. A failed fetch skips the cycle.
void ibkr_position_poll_thread(core::EventSender events, IbkrStreamCaptures captures);

// One Orders event with one order per open-order record or status of a known order. Ends on
// the shutdown flag, a lost connection or a failed send.
// `listed` holds the records of the open orders known before the stream opened.
void ibkr_order_stream_thread(core::EventSender events, tws::OrderUpdateStream subscription,
                              std::vector<tws::OpenOrderItem> listed,
                              std::shared_ptr<IbkrBroker> broker,
                              std::shared_ptr<std::atomic<bool>> shutdown);

// One AccountMetrics event per profit-and-loss update: a fresh summary with the update's
// figures over it. Follows an account switch with a new subscription. Ends when the
// subscription ends (the connection closed, or TWS ended it), on an empty client slot or a
// failed send.
void ibkr_pnl_thread(core::EventSender events, tws::PnlStream subscription, std::string account_id,
                     std::shared_ptr<IbkrBroker> broker);

}  // namespace orvantix::ibkr
