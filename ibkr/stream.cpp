// The IBKR stream starter and the position-poll thread, which starts the other two threads.
#include "ibkr/stream.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "core/diagnostics.hpp"
#include "ibkr/snapshots.hpp"

namespace orvantix::ibkr {

core::BrokerResult<core::StartedStream> ibkr_start_stream(IbkrStreamCaptures captures) {
  auto [events, receiver] = core::make_channel<core::BrokerEvent>();
  captures.broker->keep_event_sender(events);
  // A loss of TWS's own link told before the order stream listened (during the connect, or
  // one TWS had when this connection began) is told first.
  if (auto client = ibkr_client(*captures.broker)) {
    if (auto trouble = (*client)->link_trouble())
      (void)events.send(core::event::GatewayLink{std::move(trouble)});
  }
  // Ends on the shutdown flag, a lost connection or a failed send; never joined.
  std::thread poll([events = std::move(events), captures = std::move(captures)]() mutable {
    ibkr_position_poll_thread(std::move(events), std::move(captures));
  });
  return core::StartedStream{std::move(receiver), std::move(poll)};
}

void run_thread_body(std::string_view name, const std::weak_ptr<IbkrBroker>& broker,
                     const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
    what = "an unknown exception";
  }
  try {
    core::diag("[ibkr] {} thread exited after an error: {}", name, what);
  } catch (...) {
    // Not even the line could be written; ending the stream matters more.
  }
  if (auto owner = broker.lock()) owner->end_stream_after_failure();
}

namespace {

// The position requests that heard nothing back: when the first of them went out.
struct Unheard {
  bool any = false;
  std::chrono::steady_clock::time_point since{};
};

// After a failed position request sent at `sent_at`: true when not a byte came from the
// gateway since the request before it, which heard nothing either, went out.
bool gateway_frozen(const tws::Client& client, std::chrono::steady_clock::time_point sent_at,
                    Unheard& unheard) {
  const auto heard = client.last_heard();
  if (heard >= sent_at) {
    unheard.any = false;
    return false;
  }
  if (unheard.any && heard < unheard.since) return true;
  unheard = Unheard{true, sent_at};
  return false;
}

void position_poll_body(core::EventSender& events, IbkrStreamCaptures& captures) {
  std::shared_ptr<IbkrBroker> broker = std::move(captures.broker);
  std::shared_ptr<std::atomic<bool>> shutdown = std::move(captures.shutdown);
  // Ends on the shutdown flag, a lost connection or a failed send; detached.
  std::thread(ibkr_order_stream_thread, events, std::move(captures.order_update_subscription),
              std::move(captures.listed_orders), broker, shutdown)
      .detach();
  // Ends when its subscription ends (disconnect closes the connection), on an empty client
  // slot or a failed send; detached.
  std::thread(ibkr_pnl_thread, events, std::move(captures.pnl_subscription),
              std::move(captures.pnl_account), broker)
      .detach();

  const IbkrSettings& settings = broker->settings();
  bool lost = false;
  // When the first of the position requests that heard nothing back went out. A gateway that
  // stopped (its socket open, not a byte sent) would otherwise look live for good.
  Unheard unheard;
  while (true) {
    bool stop = false;
    for (int step = 0; step < settings.poll_steps && !stop; ++step) {
      if (shutdown->load(std::memory_order_relaxed)) {
        stop = true;
      } else if (!broker->connection_alive()) {
        // A dead client would only fail every cycle; the stream ends instead.
        stop = lost = true;
      } else {
        std::this_thread::sleep_for(settings.poll_step);
      }
    }
    if (stop) break;
    auto client = ibkr_client(*broker);
    if (!client) break;
    std::string account_id = broker->account_id();
    const auto sent_at = std::chrono::steady_clock::now();  // the list's age: when it was asked for
    auto positions = ibkr_fetch_positions(**client, account_id);
    if (!positions) {
      // An empty list would wipe the positions on screen; keep them and try next cycle.
      if (!(*client)->connected()) {
        lost = true;
        break;
      }
      if (gateway_frozen(**client, sent_at, unheard)) {
        core::diag(
            "[ibkr] TWS/Gateway sent nothing across two position requests: the connection is given "
            "up");
        // Closing it ends the other threads and every request waiting on it, as a loss does.
        (*client)->abandon("TWS/Gateway stopped answering");
        lost = true;
        break;
      }
      continue;
    }
    unheard.any = false;
    bool sent =
        events.send(core::event::Positions{std::move(account_id), std::move(*positions), sent_at});
    client->reset();
    if (!sent) break;
  }
  if (lost && !shutdown->load(std::memory_order_relaxed)) broker->connection_lost();
  core::diag("[ibkr] position polling thread exited");
  events.release();
}

}  // namespace

void ibkr_position_poll_thread(core::EventSender events, IbkrStreamCaptures captures) {
  std::weak_ptr<IbkrBroker> broker = captures.broker;
  run_thread_body("position polling", broker, [&] { position_poll_body(events, captures); });
}

}  // namespace orvantix::ibkr
