// Order operations of DXtrade: the checks, request ids and the order and closing bodies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker_error.hpp"
#include "core/order_request.hpp"
#include "core/records.hpp"

namespace orvantix::dxtrade {

// Refuses, before anything is sent, an order the server must never see: a side other than
// exactly "BUY" or "SELL", a quantity that is not a finite number above 0, a LIMIT or
// STOP_LIMIT order without a finite limit price above 0, or no active account. The error is
// BrokerError::Http with "Order not sent: {reason}".
core::BrokerResult<void> check_order(const core::OrderRequest& ticket,
                                     const std::optional<std::string>& account_id);

// Only these two order types carry "limitPrice".
bool order_type_takes_limit_price(const core::OrderWord<core::OrderType>& order_type);

// The "quantity" value: the magnitude, negated for exactly "SELL". Zero stays a float (0.0 or
// -0.0); a whole value becomes an integer (clamped to the 64-bit range); anything else stays
// a float, written in its shortest form (null when it is not a number).
core::JsonValue signed_quantity(double quantity, const core::OrderWord<core::OrderSide>& side);

// An instrument id that is an optional sign and digits only, within 64 signed bits.
std::optional<std::int64_t> instrument_id_number(std::string_view id);

// The order body: compact JSON, keys of every object in byte order.
std::string order_body(const core::OrderRequest& ticket, std::string_view account_id,
                       std::string_view request_id, const std::optional<std::string>& route);

// The closing body, keys in their fixed order: positionKey {accountId, positionCode, symbol},
// then requestId.
std::string close_position_body(std::string_view account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id);

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 bytes from the operating system's random source, version 4 and variant bits set.
UuidBytes random_uuid_v4();
// Lower-case hyphenated text, 8-4-4-4-12 hexadecimal digits.
std::string uuid_text(const UuidBytes& uuid);
// The bytes as one big-endian 128-bit number, modulo 9000, plus 1000.
int request_number(const UuidBytes& uuid);

// The order id the server's answer to an order names: its "orderId", text or a whole number;
// none when the answer is no JSON object or names none.
std::optional<std::string> answered_order_id(std::string_view answer);

// "gwt-uid-{number}-{tracking_id}" for an order.
std::string order_request_id(std::string_view tracking_id);
// "gwt-uid-{number}-{uuid}" for a position close, with a second random UUID.
std::string close_request_id();

}  // namespace orvantix::dxtrade
