// The records in which DXtrade stream message bodies are read, and their readers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/broker_event.hpp"
#include "core/records.hpp"

namespace orvantix::dxtrade {

// Every reader below takes a parsed JSON value: an object whose keys are matched whole and
// case-sensitively (other keys skipped), or an array holding the keys' values in declaration
// order (a missing trailing element counts as an absent key, one element too many fails).
// "Optional" fields take none for an absent key or null; fields with a default take it for an
// absent key but fail on null; required fields fail with "missing field `x`" when absent.
// A value of the wrong kind fails the whole record with "invalid type: ..., expected ..." or
// "invalid value: ..., expected ...".

// One trading account as the server describes it.
struct DxTradeAccount {
  core::JsonValue id;  // required; any JSON value, null included
  std::optional<std::string> account_code;
  std::optional<bool> paper_money;
  std::optional<std::string> cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  std::optional<std::string> currency;

  bool operator==(const DxTradeAccount&) const = default;
};

// Body of "ACCOUNTS". In the array form "currentAccount" must be given (null for none).
struct AccountsBody {
  std::optional<DxTradeAccount> current_account;
  std::vector<DxTradeAccount> available_accounts;  // default: empty

  bool operator==(const AccountsBody&) const = default;
};

// Body of "ACCOUNT_METRICS".
struct AccountMetricsBody {
  std::optional<core::AccountMetrics> all_metrics;

  bool operator==(const AccountMetricsBody&) const = default;
};

// One element of a "QUOTE" body.
struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> mark_price;
  std::optional<std::int64_t> date;

  bool operator==(const QuoteWire&) const = default;
};

// One element of a "TRADE" body.
struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> last_direction;

  bool operator==(const TradeWire&) const = default;
};

// One element of a "SUMMARY" body; read in full, used for nothing.
struct SummaryWire {
  std::optional<std::string> symbol;
  std::optional<double> day_high;
  std::optional<double> day_low;
  std::optional<double> day_open;
  std::optional<double> day_close_price;
  std::optional<double> prev_day_close;
  std::optional<std::int64_t> open_interest;
  std::optional<std::int64_t> quantity;

  bool operator==(const SummaryWire&) const = default;
};

// Body of "SHORT_LOCATE_DESTINATIONS".
struct ShortLocateDestinationsBody {
  std::vector<std::string> destination_codes;  // default: empty

  bool operator==(const ShortLocateDestinationsBody&) const = default;
};

// One element of a "SHORT_LOCATE_ORDER" body: one locate order of the account. Every field
// but the required "orderId" has a default.
struct ShortLocateOrderWire {
  std::int64_t order_id = 0;
  std::string account_id;
  std::string account_code;
  std::int64_t created_time = 0;  // epoch milliseconds
  std::string state;
  std::string symbol;
  std::int64_t requested_quantity = 0;
  std::int64_t offer_quantity = 0;
  std::int64_t filled_quantity = 0;
  double offer_price = 0;
  double fill_price = 0;
  double total_price = 0;
  std::string provider;
  std::int64_t expires_in = 0;  // epoch milliseconds of the expiry
  std::optional<std::string> reject_reason;

  bool operator==(const ShortLocateOrderWire&) const = default;
};

// Body of the four short-locate update messages; every field optional.
struct ShortLocateUpdateBody {
  std::optional<std::string> id;
  std::optional<std::string> request_id;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> requested_quantity;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::int64_t> available_quantity;
  std::optional<double> rate;
  std::optional<double> rate_per_share;
  std::optional<double> total_cost;
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> expiration_time;  // epoch milliseconds
  std::optional<std::int64_t> created_time;     // epoch milliseconds
  std::optional<std::string> message;

  bool operator==(const ShortLocateUpdateBody&) const = default;
};

// Body of "RURO_DEFAULT_BROKERAGE_ROUTING".
struct DefaultRoutesBody {
  core::event::RouteMap default_routes;  // required

  bool operator==(const DefaultRoutesBody&) const = default;
};

// Body of "USER_SETTINGS".
struct UserSettingsBody {
  std::map<std::string, std::string> settings;  // required

  bool operator==(const UserSettingsBody&) const = default;
};

template <class T>
using WireResult = std::expected<T, std::string>;

WireResult<DxTradeAccount> read_dxtrade_account(const core::JsonValue& value);
WireResult<AccountsBody> read_accounts_body(const core::JsonValue& value);
WireResult<AccountMetricsBody> read_account_metrics_body(const core::JsonValue& value);
WireResult<QuoteWire> read_quote_wire(const core::JsonValue& value);
WireResult<TradeWire> read_trade_wire(const core::JsonValue& value);
WireResult<SummaryWire> read_summary_wire(const core::JsonValue& value);
WireResult<ShortLocateDestinationsBody> read_short_locate_destinations_body(
    const core::JsonValue& value);
WireResult<ShortLocateOrderWire> read_short_locate_order_wire(const core::JsonValue& value);
WireResult<ShortLocateUpdateBody> read_short_locate_update_body(const core::JsonValue& value);
WireResult<DefaultRoutesBody> read_default_routes_body(const core::JsonValue& value);
WireResult<UserSettingsBody> read_user_settings_body(const core::JsonValue& value);

}  // namespace orvantix::dxtrade
