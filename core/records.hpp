// The trading records every part of the system passes around, as plain value aggregates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvantix::core {

// A JSON value kept exactly as the server sent it (take-profit data and the like). Its
// objects keep their keys in ascending byte order, which is how they are written back.
using JsonValue = nlohmann::json;

// Name/value attributes; the order of entries carries no meaning.
using TextMap = std::map<std::string, std::string>;

// Every optional field starts absent; absent is distinct from empty text, zero or an empty
// list. Field order is declaration order, which both the debug text and the page's JSON
// form follow.

struct Account {
  std::string id;
  std::optional<std::string> account_code;
  std::optional<bool> paper_money;  // only a present true makes a paper account
  std::optional<std::string> cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  std::optional<std::string> currency;

  bool operator==(const Account&) const = default;
};

struct AccountMetrics {
  std::optional<double> available_funds;
  std::optional<double> open_pl;
  std::optional<double> equity;
  std::optional<double> initial_margin;
  std::optional<double> maintenance_margin;
  std::optional<double> net_liquidation;
  std::optional<double> cash_without_loan;
  std::optional<double> stock_buying_power;
  std::optional<double> settled_funds;
  std::optional<double> day_closed_pl;
  std::optional<double> day_net_pl;
  std::optional<double> day_open_pl;

  bool operator==(const AccountMetrics&) const = default;
};

struct PositionKey {
  std::optional<std::string> instrument_id;
  std::optional<std::string> position_code;

  bool operator==(const PositionKey&) const = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> account_id;
  std::optional<PositionKey> position_key;
  std::optional<double> quantity;  // signed: above 0 long, below 0 short
  std::optional<double> cost;
  std::optional<double> cost_basis;
  std::optional<double> open_cost;
  std::optional<double> margin_rate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modified_time;
  std::optional<std::string> user_login;
  std::optional<JsonValue> take_profit;
  std::optional<JsonValue> stop_loss;
  std::optional<std::string> symbol;

  bool operator==(const Position&) const = default;
};

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> position_effect;  // "OPENING" or "CLOSING"
  std::optional<double> price;
  std::optional<double> leg_ratio;
  std::optional<double> quantity;
  std::optional<double> filled_quantity;
  std::optional<double> remaining_quantity;
  std::optional<double> average_price;

  bool operator==(const OrderLeg&) const = default;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> order_id;
  std::optional<std::string> order_code;
  std::optional<std::int64_t> version;
  std::optional<std::string> client_order_id;
  std::optional<std::string> action_code;
  std::optional<std::int64_t> leg_count;
  std::optional<std::string> order_type;  // JSON key "type"
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> final_status;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issue_time;
  std::optional<std::string> transaction_time;
  std::optional<std::string> order_chain_id;
  std::optional<double> quantity;  // with DXtrade a negative quantity marks a sell
  std::optional<double> limit_price;
  std::optional<double> average_price;
  std::optional<double> filled_quantity;
  std::optional<double> remaining_quantity;
  std::optional<std::string> time_in_force;
  // Read from DXtrade for its own decoding only; never written to the page or journal.
  std::optional<JsonValue> instruments;
  std::optional<std::int64_t> created_time;
  std::optional<std::int64_t> modified_time;
  std::optional<std::int64_t> last_fill_time;

  bool operator==(const Order&) const = default;
};

// Whether an order status is one an order never leaves: filled (DXtrade's "COMPLETED" too),
// cancelled (in either spelling), rejected or expired. The page dims the same statuses
// (frontend/src/43_order_record.js).
bool is_final_status(std::string_view status);

struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> instrument_type;  // JSON key "type"
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currency_precision;
  std::optional<std::int32_t> precision;
  std::optional<double> pips_size;
  std::optional<double> quantity_increment;
  std::optional<std::int32_t> quantity_precision;
  std::optional<double> price_increment;
  std::optional<double> lot_size;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> trading_hours;
  std::optional<TextMap> additional_fields;

  bool operator==(const Instrument&) const = default;
};

struct PriceQuote {
  std::string symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> timestamp;

  bool operator==(const PriceQuote&) const = default;
};

struct ShortLocateQuote {
  std::int64_t available_quantity = 0;
  double rate_per_share = 0;
  double total_cost = 0;
  std::string expires_at;  // "%Y-%m-%dT%H:%M:%SZ", UTC

  bool operator==(const ShortLocateQuote&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "PENDING", "QUOTED", ...: the status as the page and the server write it.
const char* json_text(ShortLocateStatus status);
// "Pending", "Quoted", ...: the status as diagnostic lines show it.
const char* debug_name(ShortLocateStatus status);

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::int64_t requested_quantity = 0;
  std::string destination;
  ShortLocateStatus status = ShortLocateStatus::Pending;
  std::optional<ShortLocateQuote> quote;
  std::string created_at;  // "%Y-%m-%dT%H:%M:%SZ", UTC

  bool operator==(const ShortLocateRequest&) const = default;
};

// One suggestion of a symbol search, from either back end.
struct DxTradeSuggest {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> suggestion_type;  // JSON key "type"

  bool operator==(const DxTradeSuggest&) const = default;
};

}  // namespace orvantix::core
