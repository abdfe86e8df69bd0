// message_to_events: decoded DXtrade stream messages into back-end-neutral broker events.
#pragma once

#include <vector>

#include "core/broker_event.hpp"
#include "core/records.hpp"
#include "dxtrade/messages.hpp"

namespace orvantix::dxtrade {

// The account as the rest of the system knows it; the wire id becomes json_value_text of it.
core::Account to_account(DxTradeAccount account);

// One PriceUpdate per quote, in order; the records are moved, not copied.
std::vector<core::BrokerEvent> price_updates(std::vector<core::PriceQuote> quotes);

// The events one message stands for, in the order they are to be applied; none for
// msg::Unhandled, which gets a "[ws] Unhandled" line under the debug switch. Never fails.
std::vector<core::BrokerEvent> message_to_events(WsMessage message);

}  // namespace orvantix::dxtrade
