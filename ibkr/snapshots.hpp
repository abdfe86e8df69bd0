// The account-summary, position and open-order snapshots of the IBKR back end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/broker_error.hpp"
#include "core/records.hpp"
#include "ibkr/order_keys.hpp"
#include "ibkr/tws/client.hpp"

namespace orvantix::ibkr {

// The tags the account summary asks for, as one comma-separated list.
extern const char* const kAccountSummaryTags;

// Each snapshot reads TWS's answer up to its end marker. One that could not be had whole
// (refused, connection lost, no end marker in time) is an error, never a short or empty
// list, so a caller can keep the state it has instead of wiping it. Callers decide what to
// do with the error; the fetches also print their "[ibkr] failed to ..." line.

// The account's metrics from one summary of the group "All"; none when TWS sent no usable
// row for the account.
core::BrokerResult<std::optional<core::AccountMetrics>> ibkr_account_summary(
    tws::Client& client, const std::string& account_id);

// The account's non-zero positions, in TWS's order.
core::BrokerResult<std::vector<core::Position>> ibkr_fetch_positions(tws::Client& client,
                                                                     const std::string& account_id);

// Every open order of the login (all accounts, all clients), in arrival order; an order
// carries the latest status that arrived before it, and the key `keys` gives it.
core::BrokerResult<std::vector<core::Order>> ibkr_fetch_open_orders(tws::Client& client,
                                                                    OrderKeys& keys);

// The records of that list as TWS sent them (open orders and statuses, in arrival order),
// and the orders they make, as ibkr_fetch_open_orders gives them.
core::BrokerResult<std::vector<tws::OpenOrderItem>> ibkr_fetch_open_order_records(
    tws::Client& client);
// The day's executions of the client's own orders; none when TWS would not give them (the
// fetch printed why).
std::optional<std::vector<tws::Execution>> ibkr_day_executions(tws::Client& client);

std::vector<core::Order> ibkr_orders_of(const std::vector<tws::OpenOrderItem>& items,
                                        OrderKeys& keys);

}  // namespace orvantix::ibkr
