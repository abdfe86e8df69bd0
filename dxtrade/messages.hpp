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
#include "core/records.hpp"
#include "dxtrade/wire_records.hpp"

namespace orvantix::dxtrade {

// The variants live in their own namespace because several share a name with records and
// events. Messages that carry exactly what their event carries are that event's type, so
// turning them into events is a move.
namespace msg {

struct Accounts {
  std::optional<DxTradeAccount> current_account;
  std::vector<DxTradeAccount> available_accounts;
  bool operator==(const Accounts&) const = default;
};

using AccountSwitched = core::event::AccountSwitched;
using AccountMetrics = core::event::AccountMetrics;
using Orders = core::event::Orders;
using Positions = core::event::Positions;
using Instruments = core::event::Instruments;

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

using ShortLocateDestinations = core::event::ShortLocateDestinations;
using ShortLocateUpdate = core::event::ShortLocateUpdate;

struct ShortLocateOrders {
  std::vector<core::ShortLocateRequest> requests;
  bool operator==(const ShortLocateOrders&) const = default;
};

using DefaultRoutes = core::event::DefaultRoutes;
using UserSettings = core::event::UserSettings;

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
