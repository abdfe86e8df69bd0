// The IBKR back-end open: client id, connect, accounts, live-account guard, snapshots,
// subscriptions.
#include "ibkr/connect.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/diagnostics.hpp"
#include "ibkr/broker.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/session_orders.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/stream.hpp"

namespace orvantix::ibkr {

std::atomic<std::uint32_t> client_id_counter{0};

namespace {

constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";
constexpr std::int32_t kDefaultClientId = 2001;

constexpr std::string_view kRejectedHint =
    " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
    "Check that TWS is running and API connections are enabled.";
constexpr std::string_view kNotRunningHint =
    " — is TWS/Gateway running and accepting API connections?";

// Tested in this order; the first match decides.
constexpr std::pair<std::string_view, std::string_view> kHints[] = {
    {"fill whole buffer", kRejectedHint},
    {"connection reset", kRejectedHint},
    {"Connection refused", kNotRunningHint},
    {"No connection", kNotRunningHint},
};

std::unexpected<core::BrokerError> connect_failure(std::string text) {
  return std::unexpected(core::BrokerError::config(std::move(text)));
}

constexpr int kClientIdInUse = 326;

// The newest connection this process opened, for the one that follows it to the same gateway
// with the same configured base: TWS tells an order's news to, and takes its cancel only
// from, the client id that placed it.
struct FollowedSession {
  std::string address;
  std::optional<std::int32_t> base;
  std::int32_t client_id = 0;
  std::shared_ptr<SessionOrders> orders;
};

std::mutex followed_mutex;
std::optional<FollowedSession> followed;  // guarded by followed_mutex

std::optional<FollowedSession> session_followed(const std::string& address,
                                                std::optional<std::int32_t> base) {
  std::lock_guard lock(followed_mutex);
  if (!followed || followed->address != address || followed->base != base) return std::nullopt;
  return followed;
}

void follow(FollowedSession session) {
  std::lock_guard lock(followed_mutex);
  followed = std::move(session);
}

// Connects as the client id of the session this one follows, when there is one; when the
// gateway refuses that id as still in use, or there is none, as the next id of the counter.
tws::ClientResult<std::shared_ptr<tws::Client>> connect_client(
    const std::string& address, const std::optional<FollowedSession>& previous,
    const core::Config& config, const IbkrSettings& settings, std::int32_t& client_id) {
  if (previous) {
    client_id = previous->client_id;
    core::diag("[ibkr] connecting to {} with client_id={}", address, client_id);
    auto connected = tws::Client::connect(address, client_id, settings.client);
    if (connected || connected.error().code != kClientIdInUse) return connected;
    core::diag("[ibkr] client_id={} is still in use at the gateway; taking the next one",
               client_id);
  }
  client_id = ibkr_client_id(config.broker.client_id, client_id_counter.fetch_add(1));
  core::diag("[ibkr] connecting to {} with client_id={}", address, client_id);
  return tws::Client::connect(address, client_id, settings.client);
}

// The working orders of the session followed, of every client id.
std::vector<WorkingOrder> working_before(const std::optional<FollowedSession>& previous) {
  std::vector<WorkingOrder> before;
  if (!previous || !previous->orders) return before;
  for (auto& [key, order] : previous->orders->working()) before.push_back(std::move(order));
  return before;
}

}  // namespace

std::int32_t ibkr_client_id(std::optional<std::int32_t> base, std::uint32_t counter_value) {
  // Unsigned addition wraps by definition; the conversion back is modular since C++20.
  std::uint32_t sum = static_cast<std::uint32_t>(base.value_or(kDefaultClientId)) + counter_value;
  return static_cast<std::int32_t>(sum);
}

std::string ibkr_connection_failure(std::string_view address, std::int32_t client_id,
                                    std::string_view error_text) {
  std::string_view hint;
  for (const auto& [needle, text] : kHints) {
    if (error_text.find(needle) != std::string_view::npos) {
      hint = text;
      break;
    }
  }
  return fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                     client_id, error_text, hint);
}

core::BrokerResult<core::OpenedBroker> ibkr_connect(const core::Config& config,
                                                    IbkrSettings settings) {
  // A present address is used as written, even when empty.
  const std::string address =
      config.broker.gateway_address.value_or(std::string(kDefaultGatewayAddress));
  const std::optional<FollowedSession> previous =
      session_followed(address, config.broker.client_id);
  std::int32_t client_id = 0;
  auto connected = connect_client(address, previous, config, settings, client_id);
  if (!connected)
    return connect_failure(ibkr_connection_failure(address, client_id, connected.error().text));
  std::shared_ptr<tws::Client> client = std::move(*connected);
  core::diag("[ibkr] connected successfully (server_version={})", client->server_version());

  auto managed = client->managed_accounts();
  if (!managed)
    return connect_failure(fmt::format("Failed to get managed accounts: {}", managed.error().text));
  if (managed->empty()) return connect_failure("No managed accounts returned by TWS");

  // Only an exact match of the configured id counts; anything else falls back silently.
  std::string current_id = managed->front();
  if (config.account.id &&
      std::find(managed->begin(), managed->end(), *config.account.id) != managed->end()) {
    current_id = *config.account.id;
  }

  std::vector<core::Account> accounts;
  accounts.reserve(managed->size());
  for (const auto& id : *managed) accounts.push_back(ibkr_account_record(id));
  core::AppState state = core::new_app_state();
  (void)core::apply_broker_event(
      state, core::event::Accounts{.current_account = ibkr_account_record(current_id),
                                   .available_accounts = std::move(accounts)});

  if (!config.account.allow_live && state.current_account &&
      state.current_account->paper_money != true) {
    return std::unexpected(core::BrokerError::live_account_guard(
        state.current_account->id, state.current_account->paper_money));
  }

  // A failed snapshot leaves that part of the state empty; the fetch printed why.
  if (auto positions = ibkr_fetch_positions(*client, current_id);
      positions && !positions->empty()) {
    (void)core::apply_broker_event(state,
                                   core::event::Positions{current_id, std::move(*positions)});
  }
  auto session_orders = std::make_shared<SessionOrders>(client_id);
  const std::shared_ptr<OrderKeys>& keys = process_order_keys();
  std::vector<tws::OpenOrderItem> listed_orders;
  const std::vector<WorkingOrder> before = working_before(previous);
  if (auto records = ibkr_fetch_open_order_records(*client); records) {
    // The orders of the session followed that the list no longer holds ended before the
    // positions just taken, so their fills are in them, as the fills of the orders still listed
    // are: they join the first state, which the session's journal, close ledger and page all
    // start from.
    // No stream runs yet, so no note can be newer than the list.
    std::vector<core::Order> orders = ibkr_listed_orders_and_ends(
        *records, *keys, before, *session_orders, session_orders->notes(),
        [&] { return ibkr_day_executions(*client); });
    listed_orders = std::move(*records);
    if (!orders.empty())
      (void)core::apply_broker_event(state, core::event::Orders{current_id, std::move(orders)});
  } else {
    // Without the open orders no end can be told: the working orders of the session followed
    // go on whole, for a later list to judge, rather than be forgotten.
    for (const auto& kept : before) session_orders->note(kept.ids, kept.order);
  }
  if (auto summary = ibkr_account_summary(*client, current_id); summary && *summary) {
    (void)core::apply_broker_event(state,
                                   core::event::AccountMetrics{current_id, std::move(**summary)});
  }

  auto order_updates = client->order_updates();
  if (!order_updates) {
    return connect_failure(
        fmt::format("Failed to start order update stream: {}", order_updates.error().text));
  }
  auto pnl = client->subscribe_pnl(current_id, "");
  if (!pnl) return connect_failure(fmt::format("Failed to start P&L stream: {}", pnl.error().text));

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto broker = std::make_shared<IbkrBroker>(shutdown, std::move(client), current_id,
                                             std::move(*managed), settings);
  broker->set_session_orders(session_orders);
  broker->set_order_keys(keys);
  follow(FollowedSession{address, config.broker.client_id, client_id, session_orders});
  IbkrStreamCaptures captures{
      .order_update_subscription = std::move(*order_updates),
      .pnl_subscription = std::move(*pnl),
      .pnl_account = current_id,
      .listed_orders = std::move(listed_orders),
      .broker = broker,
      .shutdown = shutdown,
  };
  core::StreamStarter starter([captures = std::move(captures)]() mutable {
    return ibkr_start_stream(std::move(captures));
  });
  return core::OpenedBroker{std::move(broker), std::move(state), std::move(starter)};
}

}  // namespace orvantix::ibkr
