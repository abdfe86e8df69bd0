// WsMessage: one decoded DXtrade stream message, and decode_ws_message, which builds it.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/broker_event.hpp"
#include "core/dxtrade/wire_records.hpp"
#include "core/records.hpp"

namespace orvantix::dxtrade {

// The variants live in their own namespace because several share a name with records and
// events.
namespace msg {

struct Accounts {
  std::optional<DxTradeAccount> current_account;
  std::vector<DxTradeAccount> available_accounts;
  bool operator==(const Accounts&) const = default;
};

struct AccountSwitched {
  std::string account_id;
  bool operator==(const AccountSwitched&) const = default;
};

struct AccountMetrics {
  std::string account_id;
  core::AccountMetrics metrics;
  bool operator==(const AccountMetrics&) const = default;
};

struct Orders {
  std::string account_id;
  std::vector<core::Order> orders;
  bool operator==(const Orders&) const = default;
};

struct Positions {
  std::string account_id;
  std::vector<core::Position> positions;
  bool operator==(const Positions&) const = default;
};

struct Instruments {
  std::vector<core::Instrument> instruments;
  bool operator==(const Instruments&) const = default;
};

struct Quotes {
  std::vector<core::PriceQuote> quotes;
  bool operator==(const Quotes&) const = default;
};

struct Trades {
  std::vector<core::PriceQuote> trades;
  bool operator==(const Trades&) const = default;
};

// Summaries carry no price the system uses: the list is always empty.
struct Summaries {
  std::vector<core::PriceQuote> summaries;
  bool operator==(const Summaries&) const = default;
};

struct ShortLocateDestinations {
  std::vector<std::string> destinations;
  bool operator==(const ShortLocateDestinations&) const = default;
};

struct ShortLocateUpdate {
  core::ShortLocateRequest request;
  bool operator==(const ShortLocateUpdate&) const = default;
};

struct ShortLocateOrders {
  std::vector<core::ShortLocateRequest> requests;
  bool operator==(const ShortLocateOrders&) const = default;
};

struct DefaultRoutes {
  core::event::RouteMap routes;  // account id -> (asset type -> route)
  bool operator==(const DefaultRoutes&) const = default;
};

struct UserSettings {
  std::map<std::string, std::string> settings;
  bool operator==(const UserSettings&) const = default;
};

// A type outside the vocabulary, or a body that did not read: the type and the body as they
// arrived.
struct Unhandled {
  std::string type;
  core::JsonValue body;
  bool operator==(const Unhandled&) const = default;
};

}  // namespace msg

using WsMessage =
    std::variant<msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders,
                 msg::Positions, msg::Instruments, msg::Quotes, msg::Trades, msg::Summaries,
                 msg::ShortLocateDestinations, msg::ShortLocateUpdate, msg::ShortLocateOrders,
                 msg::DefaultRoutes, msg::UserSettings, msg::Unhandled>;

// The seventeen message types the decoder understands, in the order it compares them.
std::span<const std::string_view> ws_message_types();

// Turns one envelope's type, account id and body into a message. Never fails: an unknown
// type (compared whole and case-sensitively) or a body that does not read gives
// msg::Unhandled with the type and the body unchanged. Writes "[ws]" lines under the debug
// switch only.
WsMessage decode_ws_message(std::string type, core::JsonValue account_id, core::JsonValue body);

// Fills the fields of one order of an "ORDERS" message that the server left out, from the
// message's account id and the order's other fields; a field the server sent is never
// changed.
void complete_order(core::Order& order, const std::string& account_id);

// The status of a locate order by its "state", and of a locate update by its "status"
// (none for an absent one); whole text, case-sensitive, unknown texts pending.
core::ShortLocateStatus locate_order_status(std::string_view state);
core::ShortLocateStatus locate_update_status(const std::optional<std::string>& status);

}  // namespace orvantix::dxtrade
