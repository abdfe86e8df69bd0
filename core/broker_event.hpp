// BrokerEvent: the twelve kinds of news a back end reports over its event channel.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records.hpp"

namespace orvantix::core {

// The variants live in their own namespace because two of them share a name with records.
namespace event {

// When a list was taken: for a list a back end streams or polls, when it produced it; for a list
// a refresh fetched, when its request went out. On the steady clock, so lists of one session
// compare whichever road brought them; none when nobody knows.
using TakenAt = std::optional<std::chrono::steady_clock::time_point>;

struct Accounts {
  std::optional<Account> current_account;
  std::vector<Account> available_accounts;
  bool operator==(const Accounts&) const = default;
};

struct AccountSwitched {
  std::string account_id;
  bool operator==(const AccountSwitched&) const = default;
};

// An empty account id stands for the current account (and in the three below).
struct AccountMetrics {
  std::string account_id;
  core::AccountMetrics metrics;
  TakenAt taken_at;
  bool operator==(const AccountMetrics&) const = default;
};

struct Orders {
  std::string account_id;
  std::vector<Order> orders;
  TakenAt taken_at;
  bool operator==(const Orders&) const = default;
};

struct Positions {
  std::string account_id;
  std::vector<Position> positions;
  TakenAt taken_at;
  bool operator==(const Positions&) const = default;
};

struct Instruments {
  std::vector<Instrument> instruments;
  bool operator==(const Instruments&) const = default;
};

struct PriceUpdate {
  PriceQuote quote;
  bool operator==(const PriceUpdate&) const = default;
};

struct ShortLocateDestinations {
  std::vector<std::string> destinations;
  bool operator==(const ShortLocateDestinations&) const = default;
};

struct ShortLocateUpdate {
  ShortLocateRequest request;
  bool operator==(const ShortLocateUpdate&) const = default;
};

// account id -> (asset type -> route)
using RouteMap = std::map<std::string, std::map<std::string, std::string>>;

struct DefaultRoutes {
  RouteMap routes;
  bool operator==(const DefaultRoutes&) const = default;
};

struct UserSettings {
  std::map<std::string, std::string> settings;
  bool operator==(const UserSettings&) const = default;
};

// One per read time-out of the DXtrade stream.
struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
};

// What the gateway says of its own link to the broker's servers: its words while the link is
// down, none once it is back. The session tells the trader; the state keeps nothing of it.
struct GatewayLink {
  std::optional<std::string> trouble;
  bool operator==(const GatewayLink&) const = default;
};

// The gateway's own words on why it is dropping the connection (TWS's socket port was changed,
// and they name the new one), sent just before the stream ends: the session's lost status
// carries them, so the trader knows where to connect next.
struct ConnectionDropped {
  std::string reason;
  bool operator==(const ConnectionDropped&) const = default;
};

}  // namespace event

using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                 event::Positions, event::Instruments, event::PriceUpdate,
                 event::ShortLocateDestinations, event::ShortLocateUpdate, event::DefaultRoutes,
                 event::UserSettings, event::Heartbeat, event::GatewayLink,
                 event::ConnectionDropped>;

// Dates an Orders, Positions or AccountMetrics event taken at `at` that carries no date yet;
// any other event is left as it is.
void stamp_taken_at(BrokerEvent& event, std::chrono::steady_clock::time_point at);

// `Accounts { current_account: None, available_accounts: [] }`, `Instruments([..])`, `Heartbeat`.
std::string debug_text(const BrokerEvent& event);

}  // namespace orvantix::core
