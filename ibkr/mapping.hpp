// Mapping between TWS records and the shared trading records: orders, statuses, accounts, contracts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ibkr/tws/types.hpp"
#include "core/records.hpp"

namespace orvantix::ibkr {

// One shared Order from a TWS open order and, when one is known, its latest order status
// (which then supplies the status text and the fill figures). Pure.
core::Order map_ibkr_order_fields(const tws::OpenOrder& open_order,
                                  const std::optional<tws::OrderStatus>& status);

// TWS's status words in the system's vocabulary ("Submitted" -> "WORKING"); any other text
// comes back unchanged.
std::string map_ibkr_order_status(std::string_view status);

// The Account of a managed account id; ids starting with "DU" are paper accounts.
core::Account ibkr_account_record(const std::string& account_id);

// A US stock routed by SMART: the contract order placement and contract details send.
tws::Contract stock_contract(std::string_view symbol);

}  // namespace orvantix::ibkr
