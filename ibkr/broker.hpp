// IbkrBroker: the Broker of the Interactive Brokers back end, shared by the commands and its
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/broker.hpp"
#include "ibkr/order_keys.hpp"
#include "ibkr/session_orders.hpp"
#include "ibkr/settings.hpp"
#include "ibkr/tws/client.hpp"

namespace orvantix::ibkr {

// One per connection, held by reference counting: the command layer's Broker object, the
// stream starter and every thread of the back end share it.
class IbkrBroker final : public core::Broker {
 public:
  // `managed_accounts` are the accounts TWS reported at connect; an account switch must
  // name one of them.
  IbkrBroker(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
             std::string account_id, std::vector<std::string> managed_accounts,
             IbkrSettings settings);
  ~IbkrBroker() override;

  // Only "BUY" or "SELL", "MARKET" or "LIMIT", a finite quantity above 0 and (for LIMIT) a
  // finite price above 0 reach TWS; everything else is refused before the client is touched.
  // Once sent, waits up to `IbkrSettings::place_answer_wait` for TWS's word on it: an error or
  // a first record that ends the order (see ibkr_order_course) is the answer, as a refusal
  // ("Order N refused: TWS error C: text"); warnings are passed over.
  core::BrokerResult<core::PlacedOrder> place_order(const core::OrderRequest& order) override;
  // Succeeds once TWS reports the order cancelled; fails on TWS's refusal, on a lost
  // connection or after `IbkrSettings::cancel_timeout`. TWS takes a cancel only from the client
  // id that placed the order: an order entered in TWS, or placed by another client id (another
  // program, or this one before a reconnect under a new id), is refused without a request.
  // The chain id is an order's key (see OrderKeys); a bare number names an order of this
  // connection's client id.
  core::BrokerResult<std::string> cancel_order(const std::string& account_id,
                                               const std::string& order_chain_id) override;
  // Always refused: positions are closed by placing a closing order.
  core::BrokerResult<std::string> close_position(const std::string& position_code,
                                                 const std::string& symbol) override;
  core::BrokerResult<std::vector<core::DxTradeSuggest>> search_symbol(
      const std::string& query) override;
  core::BrokerResult<core::Instrument> get_instrument_info(const std::string& symbol) override;
  // The id must be a managed account. Once the stream runs, the switch is reported on it as
  // AccountSwitched, so the state follows the account the orders now go to.
  core::BrokerResult<void> switch_account(const std::string& account_id) override;
  core::BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  // A failed request is an error, so a caller keeps the lists it has. The open orders are
  // followed by the end of each working order the session showed that TWS lists no more (see
  // ibkr_listed_orders_and_ends).
  core::ListSnapshot<core::Position> get_positions() override;
  core::ListSnapshot<core::Order> get_orders() override;
  std::string name() const override;
  core::BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  core::BrokerResult<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                const std::string& destination) override;
  core::BrokerResult<void> accept_short_locate(const std::string& locate_id) override;
  core::BrokerResult<void> decline_short_locate(const std::string& locate_id) override;
  // Sets the shutdown flag and closes the connection at once, so every thread ends
  // promptly, even one blocked on a subscription, and every waiting request fails.
  void disconnect() override;

  // The threads' stop signal; the stream starter holds the same flag.
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  // A copy of the account the back end works on now.
  std::string account_id() const;
  const IbkrSettings& settings() const { return settings_; }
  // True while a client is in the slot and its connection is up.
  bool connection_alive() const;

  // The order place_order sent under `order_id`, as it went out, so the order stream can
  // show the end of one that TWS refused before it reported it at all.
  std::optional<tws::OpenOrder> placed_order(int order_id) const;

  // The started stream's sender, kept for the AccountSwitched events of switch_account.
  void keep_event_sender(core::EventSender sender);
  // Called by a thread that found the connection to TWS gone: lets go of the kept sender,
  // so the event channel closes once the threads have ended and the page sees the end.
  void connection_lost();
  // Called by a thread that cannot go on (an exception escaped its body): closes the
  // connection to TWS, so the other threads end as on a lost connection, and lets go of the
  // kept sender. The client stays in its slot, closed, as after a loss.
  void end_stream_after_failure();

  // The working orders the session showed, for its later lists and the connection that follows.
  const std::shared_ptr<SessionOrders>& session_orders() const { return session_orders_; }
  void set_session_orders(std::shared_ptr<SessionOrders> orders) {
    session_orders_ = std::move(orders);
  }
  // The keys its orders go by; the process's own unless set, before any thread runs.
  OrderKeys& order_keys() const { return *order_keys_; }
  void set_order_keys(std::shared_ptr<OrderKeys> keys) { order_keys_ = std::move(keys); }
  // The client id this connection speaks as.
  int client_id() const { return client_id_; }

  // TWS dropped its subscriptions when its own link to IB came back without the data (1101):
  // each call asks the profit-and-loss thread, once, to subscribe again.
  void resubscribe_after_data_loss() { data_losses_.fetch_add(1); }
  std::uint64_t data_losses() const { return data_losses_.load(); }

 private:
  friend core::BrokerResult<std::shared_ptr<tws::Client>> ibkr_client(const IbkrBroker& broker);

  // Moves the kept sender out; released by the caller outside the lock.
  core::EventSender take_event_sender();

  const std::shared_ptr<std::atomic<bool>> shutdown_;
  const std::vector<std::string> managed_accounts_;
  const IbkrSettings settings_;

  // Lock order: `switch_mutex_` first. A switch takes `account_mutex_` inside it and lets go,
  // then `sender_mutex_` inside it; those two are never held together. `client_mutex_` is
  // always taken alone.
  mutable std::mutex client_mutex_;      // the slot only; never held across a request
  std::shared_ptr<tws::Client> client_;  // guarded by client_mutex_

  mutable std::shared_mutex account_mutex_;  // the text only
  std::string account_id_;                   // guarded by account_mutex_

  // Held across a switch's replace and its event, so two switches reach the state in the
  // order they changed the account.
  std::mutex switch_mutex_;
  std::mutex sender_mutex_;
  core::EventSender event_sender_;  // guarded by sender_mutex_

  mutable std::mutex placed_mutex_;  // taken alone, for the map only
  // Every order sent on this connection; guarded by placed_mutex_.
  std::unordered_map<int, tws::OpenOrder> placed_;

  // Set once at connect, before any thread runs.
  std::shared_ptr<SessionOrders> session_orders_;
  std::shared_ptr<OrderKeys> order_keys_ = process_order_keys();
  int client_id_ = 0;
  std::atomic<std::uint64_t> data_losses_{0};
};

// A handle to the connected client, or "IBKR client disconnected" once disconnect emptied
// the slot. Every operation that talks to TWS starts here.
core::BrokerResult<std::shared_ptr<tws::Client>> ibkr_client(const IbkrBroker& broker);

}  // namespace orvantix::ibkr
