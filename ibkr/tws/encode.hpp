// Encoding of the requests our client sends, by the negotiated server version.
#pragma once

#include <string_view>

#include "ibkr/tws/types.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr::tws {

// Outgoing message ids.
namespace out {
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqOpenOrders = 5;
inline constexpr int kReqExecutions = 7;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractDetails = 9;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnl = 92;
inline constexpr int kCancelPnl = 93;
}  // namespace out

Fields encode_start_api(int client_id);
Fields encode_req_managed_accounts();
Fields encode_req_ids();
Fields encode_req_current_time();
Fields encode_req_positions();
Fields encode_cancel_positions();
Fields encode_req_all_open_orders();
// With an empty filter: every execution of the day TWS tells this client of.
Fields encode_req_executions(int req_id);
Fields encode_req_account_summary(int req_id, std::string_view group, std::string_view tags);
Fields encode_cancel_account_summary(int req_id);
Fields encode_req_pnl(int req_id, std::string_view account, std::string_view model_code);
Fields encode_cancel_pnl(int req_id);
Fields encode_req_matching_symbols(int req_id, std::string_view pattern);
Fields encode_req_contract_details(int req_id, const Contract& contract, int server_version);
// A plain single-leg order: every field this system does not set goes out with TWS's default.
Fields encode_place_order(int order_id, const Contract& contract, const Order& order,
                          int server_version);
Fields encode_cancel_order(int order_id, std::string_view manual_cancel_time, int server_version);

}  // namespace orvantix::ibkr::tws
