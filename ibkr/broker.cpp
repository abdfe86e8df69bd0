// The fifteen Broker operations of the IBKR back end, the client slot and the kept event sender.
#include "ibkr/broker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/order_end.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr {

namespace {

using core::BrokerError;

using Clock = std::chrono::steady_clock;

std::unexpected<BrokerError> fail(std::string text) {
  return std::unexpected(BrokerError::config(std::move(text)));
}

// The client's names of TWS's security type codes.
std::string security_type_name(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},  {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},
  };
  for (const auto& [wire, name] : kNames) {
    if (wire == code) return std::string(name);
  }
  return fmt::format("Other({})", code);
}

// An optional single sign, then digits only, within the 32-bit range.
std::optional<std::int32_t> parse_order_id(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// TWS sends the sessions as one text, "20250415:0930-20250415:1600;20250416:CLOSED".
std::optional<std::string> joined_trading_hours(std::string_view raw) {
  std::string out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find(';', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view entry = raw.substr(start, end - start);
    if (!entry.empty()) {
      if (!out.empty()) out += "; ";
      out += entry;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string cancel_refusal(const tws::TwsMessage& message) {
  return fmt::format("Failed to cancel order: TWS error {}: {}", message.code, message.text);
}

}  // namespace

IbkrBroker::IbkrBroker(std::shared_ptr<std::atomic<bool>> shutdown,
                       std::shared_ptr<tws::Client> client, std::string account_id,
                       std::vector<std::string> managed_accounts, IbkrSettings settings)
    : shutdown_(std::move(shutdown)), managed_accounts_(std::move(managed_accounts)),
      settings_(settings), client_(std::move(client)), account_id_(std::move(account_id)) {
  if (client_) client_id_ = client_->client_id();
}

IbkrBroker::~IbkrBroker() = default;

core::BrokerResult<std::shared_ptr<tws::Client>> ibkr_client(const IbkrBroker& broker) {
  std::lock_guard lock(broker.client_mutex_);
  if (!broker.client_) return std::unexpected(BrokerError::config("IBKR client disconnected"));
  return broker.client_;
}

std::string IbkrBroker::account_id() const {
  std::shared_lock lock(account_mutex_);
  return account_id_;
}

bool IbkrBroker::connection_alive() const {
  std::lock_guard lock(client_mutex_);
  return client_ && client_->connected();
}

void IbkrBroker::keep_event_sender(core::EventSender sender) {
  std::lock_guard lock(sender_mutex_);
  // After disconnect nobody would let go of it, and the channel would never close.
  if (shutdown_->load()) return;
  event_sender_ = std::move(sender);
}

core::EventSender IbkrBroker::take_event_sender() {
  std::lock_guard lock(sender_mutex_);
  return std::exchange(event_sender_, core::EventSender());
}

void IbkrBroker::connection_lost() {
  // Several threads may see the loss; only the one that takes the sender says so.
  if (core::EventSender sender = take_event_sender()) {
    core::diag("[ibkr] connection to TWS/Gateway lost: ending the event stream");
  }
}

void IbkrBroker::end_stream_after_failure() {
  std::shared_ptr<tws::Client> client;
  {
    std::lock_guard lock(client_mutex_);
    client = client_;
  }
  if (client) client->disconnect();
  (void)take_event_sender();
}

core::BrokerResult<core::PlacedOrder> IbkrBroker::place_order(const core::OrderRequest& request) {
  // Every check comes before the client: a typo in the side must not open a short, and a
  // NaN or negative size must never reach TWS.
  if (!request.side.value)
    return fail(fmt::format("Unsupported order side: {}", request.side.text));
  tws::Order order;
  order.action = request.side.text;
  if (request.order_type.is(core::OrderType::Market)) {
    order.order_type = "MKT";
  } else if (request.order_type.is(core::OrderType::Limit)) {
    if (!request.price) return fail("Limit price required for LIMIT orders");
    if (!std::isfinite(*request.price) || *request.price <= 0) {
      return fail(fmt::format("Invalid limit price: {}", *request.price));
    }
    order.order_type = "LMT";
    order.lmt_price = *request.price;
  } else {
    return fail(fmt::format("Unsupported order type: {}", request.order_type.text));
  }
  if (!std::isfinite(request.quantity) || request.quantity <= 0) {
    return fail(fmt::format("Invalid order quantity: {}", request.quantity));
  }
  order.total_quantity = tws::decimal_text(request.quantity);
  // Any other word is a day order.
  const core::TimeInForce tif = request.time_in_force.value.value_or(core::TimeInForce::Day);
  order.tif = std::string(core::order_word(tif));
  order.account = account_id();

  auto client = ibkr_client(*this);
  if (!client) return std::unexpected(client.error());
  int order_id = (*client)->next_order_id();
  order.order_id = order_id;
  order.client_id = client_id_;  // as TWS will report it, so the stream keys it the same
  const std::string key = order_keys_->key_for_placement(client_id_, order_id);
  const tws::Contract contract = stock_contract(request.symbol);
  {
    // Before it goes out: TWS's refusal may reach the order stream before this call returns.
    std::lock_guard lock(placed_mutex_);
    placed_[order_id] =
        tws::OpenOrder{.contract = contract, .order = order, .state = {.status = "ApiPending"}};
  }
  auto answers = (*client)->place_order_answered(order_id, contract, order);
  if (!answers) {
    std::lock_guard lock(placed_mutex_);
    placed_.erase(order_id);
    return fail(fmt::format("Failed to place order: {}", answers.error().text));
  }

  // TWS answers an order it takes with its open order or a status, and one it refuses with an
  // error naming it; ibkr_order_course reads each answer as the order stream does. A first
  // record that already ends the order (Inactive, Cancelled) is a refusal whose reason, TWS's
  // error, may still follow: the wait goes on for it. Without any word in time the order went
  // out whole, so it is submitted, and the order stream shows what became of it; a connection
  // lost before TWS's word leaves it sent and its fate unknown.
  OrderCourse course;
  std::string ended_as;  // TWS's word in the record that ended the order
  const Clock::time_point deadline = Clock::now() + settings_.place_answer_wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    auto next = answers->next_for(left);
    if (!next && !course.end) {
      return std::unexpected(BrokerError::config_fate_unknown(
          fmt::format("No answer from TWS/Gateway: order {} was sent and may be working ({})",
                      order_id, next.error().text)));
    }
    if (!next) break;
    if (!*next) continue;
    const bool had_ended = course.end.has_value();
    if (const auto* message = std::get_if<tws::TwsMessage>(&**next)) {
      course = ibkr_order_course(course, *message);
    } else {
      const auto* open = std::get_if<tws::OpenOrder>(&**next);
      const std::string& word =
          open ? open->state.status : std::get<tws::OrderStatus>(**next).status;
      course = ibkr_order_course(course, OrderReported{map_ibkr_order_status(word)});
      if (!had_ended && course.end) ended_as = word;
    }
    if (course.end && course.end->error) {
      return fail(fmt::format("Order {} refused: TWS error {}: {}", order_id,
                              course.end->error->code, course.end->error->text));
    }
    if (course.acknowledged && (!course.end || course.end->status == "FILLED")) break;
  }
  if (course.end && course.end->status != "FILLED")
    return fail(fmt::format("Order {} refused: TWS reports it {}", order_id, ended_as));
  return core::PlacedOrder(fmt::format("Order {} submitted", order_id), key);
}

std::optional<tws::OpenOrder> IbkrBroker::placed_order(int order_id) const {
  std::lock_guard lock(placed_mutex_);
  auto found = placed_.find(order_id);
  if (found == placed_.end()) return std::nullopt;
  return found->second;
}

core::BrokerResult<std::string> IbkrBroker::cancel_order(const std::string& /*account_id*/,
                                                         const std::string& order_chain_id) {
  if (is_manual_order_key(order_chain_id)) {
    return fail(
        fmt::format("Order {} was entered in TWS, not placed by this program: cancel it in TWS",
                    order_chain_id));
  }
  std::optional<std::int32_t> order_id;
  if (auto named = order_keys_->named(order_chain_id)) {
    if (named->ids.client_id != client_id_) {
      return fail(fmt::format(
          "Order {} belongs to API client {}, not to this connection (client id {}): TWS takes a "
          "cancel only from the client that placed the order, so nothing was sent; cancel it "
          "there or in TWS",
          named->ids.order_id, named->ids.client_id, client_id_));
    }
    if (!named->newest) {
      return fail(fmt::format(
          "Order {} went by an id that TWS has since given to a newer order, so a cancel by it "
          "could end the wrong one: nothing was sent",
          named->ids.order_id));
    }
    order_id = named->ids.order_id;
  } else {
    order_id = parse_order_id(order_chain_id);
  }
  if (!order_id) return fail(fmt::format("Invalid order ID: {}", order_chain_id));
  auto client = ibkr_client(*this);
  if (!client) return std::unexpected(client.error());
  auto answers = (*client)->cancel_order(*order_id, "");
  // Not sent, or not whole: TWS reads a request only once all of it has come.
  if (!answers) return fail(fmt::format("Failed to cancel order: {}", answers.error().text));

  // From here on the cancel is with TWS: without its word the order may be cancelled or not.
  auto unanswered = [&](const std::string& why) {
    return std::unexpected(BrokerError::config_fate_unknown(
        fmt::format("No answer from TWS/Gateway: the cancel of order {} may have gone through ({})",
                    *order_id, why)));
  };
  // TWS confirms a cancel with the status "Cancelled" (or "ApiCancelled") and its notice
  // 202; it refuses one (already filled, unknown id) with an error about that order id.
  const Clock::time_point deadline = Clock::now() + settings_.cancel_timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return unanswered(
          fmt::format("no confirmation within {} ms", settings_.cancel_timeout.count()));
    }
    auto next = answers->next_for(left);
    if (!next) return unanswered(next.error().text);
    if (!*next) continue;
    if (std::holds_alternative<tws::OpenOrder>(**next)) continue;
    if (auto* status = std::get_if<tws::OrderStatus>(&**next)) {
      if (status->status == "Cancelled" || status->status == "ApiCancelled") break;
      continue;
    }
    const auto& message = std::get<tws::TwsMessage>(**next);
    constexpr int kOrderCancelled = 202;
    if (message.code == kOrderCancelled) break;
    if (message.is_notice()) continue;
    return fail(cancel_refusal(message));
  }
  return fmt::format("Order {} cancelled", *order_id);
}

core::BrokerResult<std::string> IbkrBroker::close_position(const std::string& /*position_code*/,
                                                           const std::string& symbol) {
  return fail(fmt::format("Use close_symbol_position for {} instead", symbol));
}

core::BrokerResult<std::vector<core::DxTradeSuggest>> IbkrBroker::search_symbol(
    const std::string& query) {
  auto client = ibkr_client(*this);
  if (!client) return std::unexpected(client.error());
  // A lost connection is reported as a failure too, never as "no match".
  auto found = (*client)->matching_symbols(query);
  if (!found) return fail(fmt::format("Symbol search failed: {}", found.error().text));
  std::vector<core::DxTradeSuggest> out;
  out.reserve(found->size());
  for (const auto& description : *found) {
    const tws::Contract& c = description.contract;
    out.push_back(core::DxTradeSuggest{
        .id = std::to_string(c.con_id),
        .name = c.symbol,
        .description =
            c.description.empty() ? std::nullopt : std::optional<std::string>(c.description),
        .suggestion_type = security_type_name(c.sec_type),
    });
  }
  return out;
}

core::BrokerResult<core::Instrument> IbkrBroker::get_instrument_info(const std::string& symbol) {
  auto client = ibkr_client(*this);
  if (!client) return std::unexpected(client.error());
  auto details = (*client)->contract_details(stock_contract(symbol));
  if (!details) return fail(fmt::format("Contract details failed: {}", details.error().text));
  if (details->empty()) return fail(fmt::format("No contract found for {}", symbol));
  const tws::ContractDetails& d = details->front();
  const tws::Contract& c = d.contract;
  return core::Instrument{
      .id = std::to_string(c.con_id),
      .symbol = c.symbol,
      .description = c.description.empty() ? d.long_name : c.description,
      .instrument_type = security_type_name(c.sec_type),
      .currency = c.currency,
      .price_increment = d.min_tick > 0 ? std::optional<double>(d.min_tick) : std::nullopt,
      .multiplier = parse_number(c.multiplier),
      .trading_hours = joined_trading_hours(d.trading_hours),
  };
}

core::BrokerResult<void> IbkrBroker::switch_account(const std::string& account_id) {
  if (std::find(managed_accounts_.begin(), managed_accounts_.end(), account_id) ==
      managed_accounts_.end()) {
    return fail(fmt::format("Account {} is not a managed account", account_id));
  }
  std::lock_guard order(switch_mutex_);
  {
    std::unique_lock lock(account_mutex_);
    account_id_ = account_id;
  }
  std::lock_guard lock(sender_mutex_);
  if (event_sender_) (void)event_sender_.send(core::event::AccountSwitched{account_id});
  return {};
}

core::BrokerResult<void> IbkrBroker::subscribe_quotes(const std::vector<std::string>& /*symbols*/) {
  return {};
}

core::ListSnapshot<core::Position> IbkrBroker::get_positions() {
  auto client = ibkr_client(*this);
  if (!client) return std::unexpected(client.error());
  return ibkr_fetch_positions(**client, account_id());
}

core::ListSnapshot<core::Order> IbkrBroker::get_orders() {
  auto client = ibkr_client(*this);
  if (!client) return std::unexpected(client.error());
  if (!session_orders_) return ibkr_fetch_open_orders(**client, *order_keys_);
  // Only an order shown before the list was asked for is judged by it: TWS may have answered
  // the list before it took an order the stream reported since.
  const std::uint64_t asked_at = session_orders_->notes();
  auto items = ibkr_fetch_open_order_records(**client);
  if (!items) return std::unexpected(items.error());
  std::vector<WorkingOrder> before;
  for (auto& [key, kept] : session_orders_->working()) {
    if (kept.noted <= asked_at) before.push_back(std::move(kept));
  }
  return ibkr_listed_orders_and_ends(*items, *order_keys_, before, *session_orders_, asked_at,
                                     [&] { return ibkr_day_executions(**client); });
}

std::string IbkrBroker::name() const { return "ibkr"; }

core::BrokerResult<void> IbkrBroker::request_order_history(std::int64_t /*from_ms*/,
                                                           std::int64_t /*to_ms*/) {
  return {};
}

core::BrokerResult<void> IbkrBroker::request_short_locate(const std::string& /*symbol*/,
                                                          std::int64_t /*quantity*/,
                                                          const std::string& /*destination*/) {
  return std::unexpected(BrokerError::http("Short locate not supported"));
}

core::BrokerResult<void> IbkrBroker::accept_short_locate(const std::string& locate_id) {
  return request_short_locate(locate_id, 0, {});
}

core::BrokerResult<void> IbkrBroker::decline_short_locate(const std::string& locate_id) {
  return request_short_locate(locate_id, 0, {});
}

void IbkrBroker::disconnect() {
  core::diag("[ibkr] disconnect: setting shutdown flag");
  shutdown_->store(true);
  std::shared_ptr<tws::Client> client;
  {
    std::lock_guard lock(client_mutex_);
    client = std::move(client_);
    client_.reset();
  }
  if (client) {
    // Closing now rather than at the last release: a cancel or a summary request may hold a
    // handle, and the profit-and-loss thread must not wait for them to end.
    client->disconnect();
    client.reset();
    core::diag("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else {
    core::diag("[ibkr] disconnect: client already gone");
  }
  (void)take_event_sender();
}

}  // namespace orvantix::ibkr
