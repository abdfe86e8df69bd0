// The order, status, time-in-force, account and contract mapping tables of the IBKR back end.
#include "ibkr/mapping.hpp"

#include <algorithm>

#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr {

namespace {

std::string map_order_type(const std::string& type) {
  if (type == "MKT") return "MARKET";
  if (type == "LMT") return "LIMIT";
  if (type == "STP") return "STOP";
  if (type == "STP LMT") return "STOP_LIMIT";
  return type;
}

// TWS writes 0.0 in the limit-price field of orders that carry none, so for these types the
// field says nothing and a market order must not show "@ 0.00". Every other type keeps what
// TWS sent, so a limit of 0 on LMT or STP LMT stays visible.
bool carries_no_limit_price(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "MKT", "STP", "MOC", "MIT", "MKT PRT", "STP PRT", "TRAIL", "PEG MKT", "BOX TOP",
  };
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

std::string map_time_in_force(const std::string& tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD") return tif;
  return "DAY";
}

// How far along an order a TWS status word is: 0 a word we do not know, 1 pending, 2 working
// (a cancel asked for included), 3 final.
int progress(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return 1;
  if (status == "Submitted" || status == "PendingCancel") return 2;
  if (status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
      status == "Inactive")
    return 3;
  return 0;
}

constexpr std::string_view kManualKeyPrefix = "perm:";

}  // namespace

core::Order map_ibkr_order_fields(const tws::OpenOrder& open_order,
                                  const std::optional<tws::OrderStatus>& status,
                                  std::optional<std::string> key) {
  const tws::Order& order = open_order.order;
  std::string id =
      key ? std::move(*key) : ibkr_order_key(order.client_id, order.order_id, order.perm_id);
  std::string tif = map_time_in_force(order.tif);
  // On a tie the status record's word, which comes with the figures.
  const bool state_further =
      !status || progress(open_order.state.status) > progress(status->status);
  core::Order out{
      .account = order.account,
      .order_id = id,
      .order_type = map_order_type(order.order_type),
      .instrument = open_order.contract.symbol,
      .status = map_ibkr_order_status(state_further ? open_order.state.status : status->status),
      .side = order.action == "BUY" ? "BUY" : "SELL",
      .tif = tif,
      .order_chain_id = id,
      .quantity = tws::decimal_value(order.total_quantity),
      .limit_price = carries_no_limit_price(order.order_type) ? std::nullopt : order.lmt_price,
      .time_in_force = tif,
  };
  if (status) {
    if (status->avg_fill_price > 0) out.average_price = status->avg_fill_price;
    out.filled_quantity = tws::decimal_value(status->filled);
    out.remaining_quantity = tws::decimal_value(status->remaining);
  }
  // A fill seen only through the executions and the open order's state: the status record,
  // if there is one, still holds the figures from before it, and the filled quantity only grows.
  if (state_further && open_order.state.status == "Filled" && out.quantity) {
    out.filled_quantity = std::max(out.filled_quantity.value_or(0), *out.quantity);
    out.remaining_quantity = 0;
  }
  return out;
}

OrderIds ibkr_order_ids(const tws::OpenOrder& open_order) {
  return {open_order.order.client_id, open_order.order.order_id, open_order.order.perm_id};
}

OrderIds ibkr_order_ids(const tws::OrderStatus& status) {
  return {status.client_id, status.order_id, status.perm_id};
}

bool is_manual_order_key(std::string_view key) { return key.starts_with(kManualKeyPrefix); }

std::string map_ibkr_order_status(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted")
    return "PENDING";
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  return std::string(status);
}

core::Account ibkr_account_record(const std::string& account_id) {
  return core::Account{
      .id = account_id,
      .account_code = account_id,
      .paper_money = account_id.starts_with("DU"),
      .currency = "USD",
  };
}

tws::Contract stock_contract(std::string_view symbol) {
  return tws::Contract{
      .symbol = std::string(symbol),
      .sec_type = "STK",
      .exchange = "SMART",
      .currency = "USD",
  };
}

}  // namespace orvantix::ibkr
