// AppState: the trading state of one connection, and the rules by which broker events change it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/broker_event.hpp"
#include "core/records.hpp"

namespace orvantix::core {

struct AppState {
  std::optional<Account> current_account;
  std::vector<Account> accounts;
  std::optional<AccountMetrics> metrics;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;       // one per symbol
  std::map<std::string, PriceQuote> prices;  // by symbol
  bool connected = false;
  std::string status = "Disconnected";
  std::vector<std::string> short_locate_destinations;
  std::vector<ShortLocateRequest> short_locate_requests;
  // Not sent to the page.
  std::unordered_map<std::string, AccountMetrics> metrics_cache;
  event::RouteMap default_routes;
  std::map<std::string, std::string> user_settings;
  // Lists that arrived while no account was current, by account id.
  std::unordered_map<std::string, std::vector<Position>> buffered_positions;
  std::unordered_map<std::string, std::vector<Order>> buffered_orders;

  bool operator==(const AppState&) const = default;
};

// The keys of the state's JSON form, one bit each, so an update can carry only the keys that
// changed since the page was sent the others.
using StateSections = std::uint16_t;
namespace section {
inline constexpr StateSections kCurrentAccount = 1u << 0;
inline constexpr StateSections kAccounts = 1u << 1;
inline constexpr StateSections kMetrics = 1u << 2;
inline constexpr StateSections kPositions = 1u << 3;
inline constexpr StateSections kOrders = 1u << 4;
inline constexpr StateSections kInstruments = 1u << 5;
inline constexpr StateSections kPrices = 1u << 6;
inline constexpr StateSections kConnected = 1u << 7;
inline constexpr StateSections kStatus = 1u << 8;
inline constexpr StateSections kShortLocateRequests = 1u << 9;
inline constexpr StateSections kNone = 0;
inline constexpr StateSections kAll = (1u << 10) - 1;
}  // namespace section

// No current account, nothing known, not connected, status "Disconnected".
AppState new_app_state();

// The current account's id, or none.
std::optional<std::string> current_account_id(const AppState& state);

// True when `account_id` is empty, no account is current, or it is the current account.
bool account_matches(const AppState& state, const std::string& account_id);

// Applies one event; true when the part of the state the page sees may have changed.
// Never fails; writes "[state]" lines only under the debug switch.
bool apply_broker_event(AppState& state, BrokerEvent event);

// The keys of the page's state that applying `event` can change, whatever the state it meets.
StateSections sections_changed_by(const BrokerEvent& event);

}  // namespace orvantix::core
