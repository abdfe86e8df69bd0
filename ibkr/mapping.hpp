// Mapping between TWS records and the shared trading records: orders, statuses, accounts,
// contracts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "ibkr/order_keys.hpp"
#include "ibkr/tws/types.hpp"

namespace orvantix::ibkr {

// One shared Order from a TWS open order and, when one is known, its latest order status
// (which then supplies the fill figures). TWS may skip statuses, so of the status record and
// the open order's own state the one further along is the order's status: a final one over a
// working one, and a Filled state fills the order whole. `key` is what the order goes by (its
// order id and chain id in the records, see OrderKeys); without one, the first key of its ids.
// Pure.
core::Order map_ibkr_order_fields(const tws::OpenOrder& open_order,
                                  const std::optional<tws::OrderStatus>& status,
                                  std::optional<std::string> key = std::nullopt);

// The ids of the order an open-order record or a status names.
OrderIds ibkr_order_ids(const tws::OpenOrder& open_order);
OrderIds ibkr_order_ids(const tws::OrderStatus& status);

// True for a key of an order entered in TWS: no order of this client, so not its to cancel.
bool is_manual_order_key(std::string_view key);

// TWS's status words in the system's vocabulary ("Submitted" -> "WORKING"); any other text
// comes back unchanged.
std::string map_ibkr_order_status(std::string_view status);

// The Account of a managed account id; ids starting with "DU" are paper accounts.
core::Account ibkr_account_record(const std::string& account_id);

// A US stock routed by SMART: the contract order placement and contract details send.
tws::Contract stock_contract(std::string_view symbol);

}  // namespace orvantix::ibkr
