// The TWS API records our client sends and receives: contracts, orders, statuses, rows and
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvantix::ibkr::tws {

// Quantities (order sizes, fills, positions) stay in TWS's decimal text; "" means unset.
// `decimal_value` in wire.hpp reads one as a double.

struct Contract {
  int con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  std::string issuer_id;
  std::string description;  // only filled by symbol searches

  bool operator==(const Contract&) const = default;
};

// An order as placed and as TWS reports it back. Fields we never set keep TWS's defaults on
// the wire; only the ones this system reads or writes are kept here.
struct Order {
  int order_id = 0;
  int client_id = 0;
  std::int64_t perm_id = 0;
  int parent_id = 0;
  std::string action;          // "BUY", "SELL", "SSHORT"
  std::string total_quantity;  // decimal text
  std::string order_type;      // "MKT", "LMT", "STP", "STP LMT", ...
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;  // "DAY", "GTC", "IOC", ...
  std::string oca_group;
  std::string account;
  std::string open_close;
  int origin = 0;
  std::string order_ref;
  bool transmit = true;
  bool outside_rth = false;
  std::string good_till_date;

  bool operator==(const Order&) const = default;
};

struct OrderState {
  std::string status;
  std::optional<double> commission;
  std::string commission_currency;
  std::string warning_text;

  bool operator==(const OrderState&) const = default;
};

struct OpenOrder {
  Contract contract;
  Order order;
  OrderState state;

  bool operator==(const OpenOrder&) const = default;
};

struct OrderStatus {
  int order_id = 0;
  std::string status;
  std::string filled;     // decimal text
  std::string remaining;  // decimal text
  double avg_fill_price = 0;
  std::int64_t perm_id = 0;
  int parent_id = 0;
  double last_fill_price = 0;
  int client_id = 0;
  std::string why_held;
  double mkt_cap_price = 0;

  bool operator==(const OrderStatus&) const = default;
};

struct Execution {
  int req_id = 0;  // -1 for fills TWS pushes unasked
  int order_id = 0;
  Contract contract;
  std::string exec_id;
  std::string time;
  std::string account;
  std::string exchange;
  std::string side;    // "BOT" / "SLD"
  std::string shares;  // decimal text
  double price = 0;
  std::int64_t perm_id = 0;
  int client_id = 0;
  int liquidation = 0;
  std::string cum_qty;  // decimal text
  double avg_price = 0;
  std::string order_ref;
  std::string ev_rule;
  std::optional<double> ev_multiplier;
  std::string model_code;
  int last_liquidity = 0;
  bool pending_price_revision = false;

  bool operator==(const Execution&) const = default;
};

struct CommissionReport {
  std::string exec_id;
  double commission = 0;
  std::string currency;
  std::optional<double> realized_pnl;
  std::optional<double> yield;
  int yield_redemption_date = 0;

  bool operator==(const CommissionReport&) const = default;
};

struct PositionRow {
  std::string account;
  Contract contract;
  std::string position;  // decimal text, signed
  double avg_cost = 0;

  bool operator==(const PositionRow&) const = default;
};

struct AccountSummaryRow {
  int req_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;

  bool operator==(const AccountSummaryRow&) const = default;
};

// One profit-and-loss update. Servers before 129 send no unrealized figure and before 135
// no realized one; TWS also marks a figure it has no value for as unset.
struct PnlUpdate {
  int req_id = 0;
  std::optional<double> daily_pnl;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;

  bool operator==(const PnlUpdate&) const = default;
};

struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0;
  std::string order_types;
  std::string valid_exchanges;
  int price_magnifier = 0;
  int under_con_id = 0;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string trading_hours;  // "YYYYMMDD:HHMM-YYYYMMDD:HHMM;..."
  std::string liquid_hours;
  std::string ev_rule;
  double ev_multiplier = 0;
  std::vector<std::pair<std::string, std::string>> sec_id_list;
  int agg_group = 0;
  std::string under_symbol;
  std::string under_sec_type;
  std::string market_rule_ids;
  std::string real_expiration_date;
  std::string stock_type;
  std::string min_size;  // decimal texts
  std::string size_increment;
  std::string suggested_size_increment;

  bool operator==(const ContractDetails&) const = default;
};

// One match of a symbol search.
struct ContractDescription {
  Contract
      contract;  // con_id, symbol, sec_type, primary_exchange, currency, description, issuer_id
  std::vector<std::string> derivative_sec_types;

  bool operator==(const ContractDescription&) const = default;
};

// An error or notice message of TWS. `id` is the request id or order id it is about, or -1.
struct TwsMessage {
  int id = -1;
  int code = 0;
  std::string text;
  std::string advanced_order_reject_json;

  // Informational codes (the data-farm notices 2100-2199 and 202 "Order cancelled", which is
  // how TWS confirms a cancel) as opposed to errors that refuse a request.
  bool is_notice() const { return (code >= 2100 && code <= 2199) || code == 202; }

  bool operator==(const TwsMessage&) const = default;
};

// Incoming messages, decoded.
namespace in {

struct NextValidId {
  int order_id = 0;
  bool operator==(const NextValidId&) const = default;
};
struct ManagedAccounts {
  std::vector<std::string> accounts;
  bool operator==(const ManagedAccounts&) const = default;
};
struct AccountSummaryEnd {
  int req_id = 0;
  bool operator==(const AccountSummaryEnd&) const = default;
};
struct PositionEnd {
  bool operator==(const PositionEnd&) const = default;
};
struct OpenOrderEnd {
  bool operator==(const OpenOrderEnd&) const = default;
};
struct ContractData {
  int req_id = 0;
  ContractDetails details;
  bool operator==(const ContractData&) const = default;
};
struct ContractDataEnd {
  int req_id = 0;
  bool operator==(const ContractDataEnd&) const = default;
};
struct SymbolSamples {
  int req_id = 0;
  std::vector<ContractDescription> descriptions;
  bool operator==(const SymbolSamples&) const = default;
};
struct ExecutionEnd {
  int req_id = 0;
  bool operator==(const ExecutionEnd&) const = default;
};
struct CurrentTime {
  std::int64_t epoch_seconds = 0;
  bool operator==(const CurrentTime&) const = default;
};
// A message id this client has no use for; skipped.
struct Unknown {
  int message_id = 0;
  bool operator==(const Unknown&) const = default;
};

}  // namespace in

using Incoming =
    std::variant<in::NextValidId, in::ManagedAccounts, TwsMessage, AccountSummaryRow,
                 in::AccountSummaryEnd, PositionRow, in::PositionEnd, OpenOrder, in::OpenOrderEnd,
                 OrderStatus, in::ContractData, in::ContractDataEnd, in::SymbolSamples, PnlUpdate,
                 Execution, in::ExecutionEnd, CommissionReport, in::CurrentTime, in::Unknown>;

}  // namespace orvantix::ibkr::tws
