// The IBKR profit-and-loss thread: each update becomes the account's metrics over a fresh summary.
#include <chrono>
#include <utility>

#include "core/diagnostics.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/stream.hpp"

namespace orvantix::ibkr {

namespace {

bool connection_gone(const tws::ClientError& error) {
  return error.kind == tws::ClientError::Kind::ConnectionLost ||
         error.kind == tws::ClientError::Kind::NoConnection;
}

core::AccountMetrics pnl_metrics(const std::optional<core::AccountMetrics>& summary,
                                 const tws::PnlUpdate& update) {
  core::AccountMetrics metrics;
  if (summary) {
    metrics.available_funds = summary->available_funds;
    metrics.equity = summary->equity;
    metrics.initial_margin = summary->initial_margin;
    metrics.maintenance_margin = summary->maintenance_margin;
    metrics.net_liquidation = summary->net_liquidation;
    metrics.cash_without_loan = summary->cash_without_loan;
    metrics.stock_buying_power = summary->stock_buying_power;
  }
  metrics.open_pl = update.unrealized_pnl;
  metrics.day_closed_pl = update.realized_pnl.value_or(0.0);
  // TWS marks a figure it has none for with its "no value"; that stays none rather than
  // showing 1.8e308 as the day's result.
  metrics.day_net_pl = update.daily_pnl;
  return metrics;
}

void pnl_body(core::EventSender& events, tws::PnlStream& subscription, std::string& account_id,
              std::shared_ptr<IbkrBroker>& broker) {
  // A summary request that fails keeps the figures of the last one that worked, so a hiccup
  // does not blank equity and margins on screen.
  std::optional<core::AccountMetrics> last_summary;
  bool lost = false;
  // The subscription handed over was made before the broker counted any loss; one counted
  // before this thread ran still asks for a new one.
  std::uint64_t data_losses = 0;
  while (true) {
    // After a switch the subscription follows the account the orders now go to; after TWS
    // came back from a loss of its link that dropped its data, it is asked for once more.
    std::string now = broker->account_id();
    const std::uint64_t losses_now = broker->data_losses();
    if (now != account_id || losses_now != data_losses) {
      auto client = ibkr_client(*broker);
      if (!client) break;
      auto fresh = (*client)->subscribe_pnl(now, "");
      if (!fresh) {
        core::diag("[ibkr] P&L stream cannot subscribe again for {}: {}", now, fresh.error().text);
        if (connection_gone(fresh.error())) {
          lost = true;
          break;
        }
        // A refusal leaves the loss (or the switch) still to be followed: the next check asks
        // again, and the old subscription goes on meanwhile, so the thread never ends silently.
      } else {
        data_losses = losses_now;
        subscription = std::move(*fresh);  // releasing the old one cancels it at TWS
        account_id = std::move(now);
        last_summary.reset();
      }
    }
    auto next = subscription.next_for(broker->settings().pnl_account_check);
    if (!next) {
      lost = connection_gone(next.error());
      break;
    }
    if (!*next) continue;
    const auto read_at =
        std::chrono::steady_clock::now();  // the figures' age, before the summary's
    auto client = ibkr_client(*broker);
    if (!client) break;
    if (auto summary = ibkr_account_summary(**client, account_id))
      last_summary = std::move(*summary);
    bool sent = events.send(
        core::event::AccountMetrics{account_id, pnl_metrics(last_summary, **next), read_at});
    client->reset();
    if (!sent) break;
  }
  { tws::PnlStream gone = std::move(subscription); }
  if (lost && !broker->shutdown_flag()->load(std::memory_order_relaxed)) broker->connection_lost();
  core::diag("[ibkr] P&L stream thread exited");
  broker.reset();
  events.release();
}

}  // namespace

void ibkr_pnl_thread(core::EventSender events, tws::PnlStream subscription, std::string account_id,
                     std::shared_ptr<IbkrBroker> broker) {
  run_thread_body("P&L stream", broker,
                  [&] { pnl_body(events, subscription, account_id, broker); });
}

}  // namespace orvantix::ibkr
