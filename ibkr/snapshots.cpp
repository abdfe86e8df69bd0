// The three IBKR snapshots: account summary onto metrics, positions and open orders onto records.
#include "ibkr/snapshots.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/diagnostics.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr {

// The tags asked for in one request; ibkr_account_summary reads only the ones it maps, by name,
// from whatever rows come back.
const char* const kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,"
    "SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

namespace {

std::optional<double> summary_value(std::string_view text) {
  // std::from_chars rejects a leading '+', so it is stripped. The whole text must parse:
  // "+1500.25" gives 1500.25, while "1500 USD" or an empty text gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> tag(const std::map<std::string, double, std::less<>>& table,
                          std::string_view name) {
  // An absent tag stays none rather than zero.
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

core::BrokerError snapshot_error(const tws::ClientError& error) {
  // Every client error, whatever its kind, becomes a config error carrying its text.
  return core::BrokerError::config(error.text);
}

}  // namespace

core::BrokerResult<std::optional<core::AccountMetrics>> ibkr_account_summary(
    tws::Client& client, const std::string& account_id) {
  // Rows of every account come back; only those of `account_id` are kept.
  auto rows = client.account_summary("All", kAccountSummaryTags);
  if (!rows) return std::unexpected(snapshot_error(rows.error()));
  std::map<std::string, double, std::less<>> table;
  for (const auto& row : *rows) {
    if (row.account != account_id) continue;
    // Unparsable values are dropped; a repeated tag keeps its last value.
    if (auto value = summary_value(row.value)) table[row.tag] = *value;
  }
  // Having no usable row is a success with no metrics, distinct from a failed request.
  if (table.empty()) return std::optional<core::AccountMetrics>();
  return core::AccountMetrics{
      .available_funds = tag(table, "AvailableFunds"),
      .open_pl = tag(table, "UnrealizedPnL"),
      .equity = tag(table, "EquityWithLoanValue"),
      .initial_margin = tag(table, "InitMarginReq"),
      .maintenance_margin = tag(table, "MaintMarginReq"),
      .net_liquidation = tag(table, "NetLiquidation"),
      .cash_without_loan = tag(table, "TotalCashValue"),
      .stock_buying_power = tag(table, "BuyingPower"),
      .day_closed_pl = tag(table, "RealizedPnL"),
  };
}

core::BrokerResult<std::vector<core::Position>> ibkr_fetch_positions(
    tws::Client& client, const std::string& account_id) {
  auto rows = client.positions();
  if (!rows) {
    core::diag("[ibkr] failed to fetch positions: {}", rows.error().text);
    return std::unexpected(snapshot_error(rows.error()));
  }
  std::vector<core::Position> positions;
  for (const auto& row : *rows) {
    if (row.account != account_id) continue;
    std::optional<double> quantity = tws::decimal_value(row.position);
    // Flat or unreadable quantities are skipped.
    if (!quantity || *quantity == 0) continue;
    std::string con_id = std::to_string(row.contract.con_id);
    // The uid joins the account and the contract id. Cost uses the absolute quantity, so a short
    // of -10 at an average cost of 25.5 gives a cost of 255.
    positions.push_back(core::Position{
        .uid = row.account + "-" + con_id,
        .account_id = row.account,
        .position_key =
            core::PositionKey{.instrument_id = con_id, .position_code = row.contract.symbol},
        .quantity = *quantity,
        .cost = std::abs(*quantity) * row.avg_cost,
        .cost_basis = row.avg_cost,
        .symbol = row.contract.symbol,
    });
  }
  return positions;
}

core::BrokerResult<std::vector<tws::OpenOrderItem>> ibkr_fetch_open_order_records(
    tws::Client& client) {
  auto items = client.all_open_orders();
  if (!items) {
    core::diag("[ibkr] failed to fetch open orders: {}", items.error().text);
    return std::unexpected(snapshot_error(items.error()));
  }
  return std::move(*items);
}

// A failure is logged and gives none rather than an error, which callers read as executions that
// could not be had.
std::optional<std::vector<tws::Execution>> ibkr_day_executions(tws::Client& client) {
  auto executions = client.executions();
  if (!executions) {
    core::diag("[ibkr] failed to fetch executions: {}", executions.error().text);
    return std::nullopt;
  }
  return std::move(*executions);
}

std::vector<core::Order> ibkr_orders_of(const std::vector<tws::OpenOrderItem>& items,
                                        OrderKeys& keys) {
  // A status counts for the open orders that arrive after it. Order ids are counted per client
  // id: another program's order 12 is not ours, nor is its status.
  std::unordered_map<std::string, tws::OrderStatus> statuses;
  std::vector<core::Order> orders;
  for (const auto& item : items) {
    if (const auto* status = std::get_if<tws::OrderStatus>(&item)) {
      // A later status for the same key replaces the earlier one.
      statuses[keys.key_of(ibkr_order_ids(*status))] = *status;
      continue;
    }
    const auto& open = std::get<tws::OpenOrder>(item);
    std::string key = keys.key_of(ibkr_order_ids(open));
    // An open order listed before its status gets no status. key_of is called for every item, so
    // ids not seen before are given new keys here.
    auto found = statuses.find(key);
    orders.push_back(map_ibkr_order_fields(
        open,
        found == statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(found->second),
        std::move(key)));
  }
  return orders;
}

core::BrokerResult<std::vector<core::Order>> ibkr_fetch_open_orders(tws::Client& client,
                                                                    OrderKeys& keys) {
  // Fetch errors pass through unchanged; the records are then keyed and mapped by ibkr_orders_of.
  auto items = ibkr_fetch_open_order_records(client);
  if (!items) return std::unexpected(items.error());
  return ibkr_orders_of(*items, keys);
}

}  // namespace orvantix::ibkr
