// The rules by which each broker event changes the trading state.
#include "core/app_state.hpp"

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/debug_text.hpp"
#include "core/diagnostics.hpp"

namespace orvantix::core {
namespace {

// The current id without a copy, for debug lines.
std::optional<std::string_view> current_id_view(const AppState& state) {
  if (!state.current_account) return std::nullopt;
  return state.current_account->id;
}

std::optional<AccountMetrics> cached_metrics(const AppState& state,
                                             const std::optional<std::string>& account_id) {
  if (!account_id) return std::nullopt;
  auto found = state.metrics_cache.find(*account_id);
  if (found == state.metrics_cache.end()) return std::nullopt;
  return found->second;
}

// Up to this many look-ups, a scan of the stored list beats building an index of it.
constexpr std::size_t kScanLimit = 8;

// Gives each position without a symbol the symbol of the first instrument whose id equals its
// key's instrument id. The closing-order look-up finds positions by symbol, so this runs both
// when positions arrive and when instruments arrive after them.
void fill_missing_symbols(std::vector<Position>& positions,
                          const std::vector<Instrument>& instruments) {
  auto needs_symbol = [](const Position& p) {
    return !p.symbol && p.position_key && p.position_key->instrument_id;
  };
  std::size_t wanted = 0;
  for (const auto& position : positions) wanted += needs_symbol(position) ? 1 : 0;
  if (wanted == 0 || instruments.empty()) return;

  auto scan = [&instruments](const std::string& id) -> const Instrument* {
    for (const auto& instrument : instruments) {
      if (instrument.id == id) return &instrument;
    }
    return nullptr;
  };
  // First instrument per id; `instruments` is not touched while the index lives.
  std::unordered_map<std::string_view, const Instrument*> by_id;
  if (wanted > kScanLimit) {
    by_id.reserve(instruments.size());
    for (const auto& instrument : instruments) {
      if (instrument.id) by_id.try_emplace(*instrument.id, &instrument);
    }
  }
  for (auto& position : positions) {
    if (!needs_symbol(position)) continue;
    const std::string& id = *position.position_key->instrument_id;
    const Instrument* found = nullptr;
    if (wanted > kScanLimit) {
      auto entry = by_id.find(id);
      if (entry != by_id.end()) found = entry->second;
    } else {
      found = scan(id);
    }
    if (found) position.symbol = found->symbol;
  }
}

void merge_instruments(AppState& state, std::vector<Instrument> incoming) {
  auto log = [](const Instrument& instrument) {
    debug_log("[state] INSTRUMENT sym={} additionalFields={}", debug_arg(instrument.symbol),
              debug_arg(instrument.additional_fields));
  };
  if (incoming.size() <= kScanLimit) {
    for (auto& instrument : incoming) {
      log(instrument);
      auto stored = state.instruments.begin();
      while (stored != state.instruments.end() && stored->symbol != instrument.symbol) ++stored;
      if (stored != state.instruments.end()) {
        *stored = std::move(instrument);
      } else {
        state.instruments.push_back(std::move(instrument));
      }
    }
    return;
  }

  // Where each symbol sits now (the first one, should a symbol occur twice), so a large batch
  // costs one pass over the stored list rather than one per instrument. An absent symbol is
  // a key of its own.
  std::unordered_map<std::string, std::size_t> by_symbol;
  std::optional<std::size_t> without_symbol;
  by_symbol.reserve(state.instruments.size() + incoming.size());
  for (std::size_t i = 0; i < state.instruments.size(); ++i) {
    const auto& symbol = state.instruments[i].symbol;
    if (symbol) {
      by_symbol.try_emplace(*symbol, i);
    } else if (!without_symbol) {
      without_symbol = i;
    }
  }
  for (auto& instrument : incoming) {
    log(instrument);
    std::optional<std::size_t> slot;
    if (instrument.symbol) {
      auto [found, inserted] = by_symbol.try_emplace(*instrument.symbol, state.instruments.size());
      if (!inserted) slot = found->second;
    } else if (without_symbol) {
      slot = without_symbol;
    } else {
      without_symbol = state.instruments.size();
    }
    if (slot) {
      state.instruments[*slot] = std::move(instrument);
    } else {
      state.instruments.push_back(std::move(instrument));
    }
  }
}

bool apply(AppState& state, event::Accounts& e) {
  auto old_id = current_account_id(state);
  std::optional<std::string> new_id;
  if (e.current_account) new_id = e.current_account->id;
  debug_log("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_arg(old_id),
            debug_arg(new_id), e.available_accounts.size());

  if (old_id != new_id) {
    state.metrics = cached_metrics(state, new_id);
    state.positions.clear();
    state.orders.clear();
    // Locate offers belong to the account that asked for them: once the account that was
    // current goes, a trader must not be able to accept them for another one. Requests seen
    // before any account was current came during start-up and belong to the one named now.
    if (old_id) state.short_locate_requests.clear();
    debug_log("[state] Account changed — metrics_cached={}", state.metrics.has_value());
  }

  state.current_account = std::move(e.current_account);
  state.accounts = std::move(e.available_accounts);

  if (state.current_account) {
    const std::string& id = state.current_account->id;
    if (auto held = state.buffered_positions.extract(id)) {
      fill_missing_symbols(held.mapped(), state.instruments);
      debug_log("[state] Applying {} buffered positions for account {}", held.mapped().size(), id);
      state.positions = std::move(held.mapped());
    }
    if (auto held = state.buffered_orders.extract(id)) {
      debug_log("[state] Applying {} buffered orders for account {}", held.mapped().size(), id);
      state.orders = std::move(held.mapped());
    }
  }
  state.buffered_positions.clear();
  state.buffered_orders.clear();
  return true;
}

bool apply(AppState& state, event::AccountSwitched& e) {
  auto old_id = current_account_id(state);
  debug_log("[state] ACCOUNT_SWITCHED: old={} new={}", debug_arg(old_id), e.account_id);

  const Account* found = nullptr;
  for (const auto& account : state.accounts) {
    if (account.id == e.account_id) {
      found = &account;
      break;
    }
  }
  if (!found) {
    debug_log("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id);
    return false;
  }

  const bool same = old_id == e.account_id;
  state.current_account = *found;
  state.metrics = cached_metrics(state, e.account_id);
  if (!same) {
    state.positions.clear();
    state.orders.clear();
    state.short_locate_requests.clear();
  }
  debug_log("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
            state.metrics.has_value());
  return true;
}

bool apply(AppState& state, event::AccountMetrics& e) {
  const bool matches = account_matches(state, e.account_id);
  debug_log("[state] ACCOUNT_METRICS accountId={} current={} matches={}", debug_arg(e.account_id),
            debug_arg(current_id_view(state)), matches);
  if (!e.account_id.empty()) {
    if (matches) {
      state.metrics_cache.insert_or_assign(e.account_id, e.metrics);
    } else {
      state.metrics_cache.insert_or_assign(std::move(e.account_id), std::move(e.metrics));
    }
  }
  if (matches) {
    debug_log("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
              debug_arg(e.metrics.equity), debug_arg(e.metrics.stock_buying_power),
              debug_arg(e.metrics.open_pl), debug_arg(e.metrics.day_closed_pl));
    state.metrics = std::move(e.metrics);
  }
  return matches;
}

// Orders and positions share one rule: held back while no account is current, applied when
// they belong to the current account, dropped otherwise.
template <class T>
bool apply_list(AppState& state, std::string& account_id, std::vector<T>& list,
                std::unordered_map<std::string, std::vector<T>>& held_back,
                std::vector<T>& target) {
  if (!state.current_account && !account_id.empty()) {
    held_back.insert_or_assign(std::move(account_id), std::move(list));
    return false;
  }
  if (!account_matches(state, account_id)) return false;
  if constexpr (std::is_same_v<T, Position>) fill_missing_symbols(list, state.instruments);
  target = std::move(list);
  return true;
}

bool apply(AppState& state, event::Orders& e) {
  return apply_list(state, e.account_id, e.orders, state.buffered_orders, state.orders);
}

bool apply(AppState& state, event::Positions& e) {
  return apply_list(state, e.account_id, e.positions, state.buffered_positions, state.positions);
}

bool apply(AppState& state, event::Instruments& e) {
  merge_instruments(state, std::move(e.instruments));
  fill_missing_symbols(state.positions, state.instruments);
  return true;
}

bool apply(AppState& state, event::PriceUpdate& e) {
  PriceQuote& quote = e.quote;
  debug_log("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", quote.symbol,
            debug_arg(quote.bid), debug_arg(quote.ask), debug_arg(quote.last));
  auto [entry, inserted] = state.prices.try_emplace(quote.symbol);
  PriceQuote& stored = entry->second;
  if (inserted) stored.symbol = std::move(quote.symbol);
  if (quote.bid) stored.bid = quote.bid;
  if (quote.ask) stored.ask = quote.ask;
  if (quote.last) stored.last = quote.last;
  if (quote.timestamp) stored.timestamp = quote.timestamp;
  return true;
}

bool apply(AppState& state, event::ShortLocateDestinations& e) {
  debug_log("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_arg(e.destinations));
  state.short_locate_destinations = std::move(e.destinations);
  return false;
}

bool apply(AppState& state, event::ShortLocateUpdate& e) {
  ShortLocateRequest& request = e.request;
  debug_log("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", request.id, request.symbol,
            debug_name(request.status));
  for (auto& stored : state.short_locate_requests) {
    if (stored.id == request.id) {
      stored = std::move(request);
      return true;
    }
  }
  state.short_locate_requests.push_back(std::move(request));
  return true;
}

bool apply(AppState& state, event::DefaultRoutes& e) {
  debug_log("[state] DEFAULT_ROUTES: {}", debug_arg(e.routes));
  state.default_routes = std::move(e.routes);
  return false;
}

bool apply(AppState& state, event::UserSettings& e) {
  debug_log("[state] USER_SETTINGS: {} keys", e.settings.size());
  state.user_settings = std::move(e.settings);
  return false;
}

bool apply(AppState&, event::Heartbeat&) { return false; }
bool apply(AppState&, event::GatewayLink&) { return false; }
bool apply(AppState&, event::ConnectionDropped&) { return false; }

}  // namespace

AppState new_app_state() { return AppState{}; }

std::optional<std::string> current_account_id(const AppState& state) {
  if (!state.current_account) return std::nullopt;
  return state.current_account->id;
}

bool account_matches(const AppState& state, const std::string& account_id) {
  return account_id.empty() || !state.current_account || state.current_account->id == account_id;
}

bool apply_broker_event(AppState& state, BrokerEvent event) {
  return std::visit([&state](auto& e) { return apply(state, e); }, event);
}

StateSections sections_changed_by(const BrokerEvent& event) {
  using namespace section;
  struct Sections {
    // An account list can make an account current and bring the lists held back for it; a
    // switch replaces the account, its figures and its lists.
    StateSections operator()(const event::Accounts&) const { return kAll; }
    StateSections operator()(const event::AccountSwitched&) const { return kAll; }
    StateSections operator()(const event::AccountMetrics&) const { return kMetrics; }
    StateSections operator()(const event::Orders&) const { return kOrders; }
    StateSections operator()(const event::Positions&) const { return kPositions; }
    // New instruments name the positions that came without a symbol.
    StateSections operator()(const event::Instruments&) const { return kInstruments | kPositions; }
    StateSections operator()(const event::PriceUpdate&) const { return kPrices; }
    StateSections operator()(const event::ShortLocateUpdate&) const { return kShortLocateRequests; }
    // Kept for the commands, never sent to the page in the state.
    StateSections operator()(const event::ShortLocateDestinations&) const { return kNone; }
    StateSections operator()(const event::DefaultRoutes&) const { return kNone; }
    StateSections operator()(const event::UserSettings&) const { return kNone; }
    StateSections operator()(const event::Heartbeat&) const { return kNone; }
    StateSections operator()(const event::GatewayLink&) const { return kNone; }
    StateSections operator()(const event::ConnectionDropped&) const { return kNone; }
  };
  return std::visit(Sections{}, event);
}

}  // namespace orvantix::core
