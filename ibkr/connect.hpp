// ibkr_connect: opens the IBKR back end (client id, accounts, guard, snapshots, subscriptions).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker.hpp"
#include "core/config.hpp"
#include "ibkr/settings.hpp"

namespace orvantix::ibkr {

// Process-wide; every open consumes one value, whether it succeeds or not, so a reconnect
// never reuses the client id of an earlier connection. Only ever grows.
extern std::atomic<std::uint32_t> client_id_counter;

// The configured base (2001 when none) plus the counter's value, wrapping at the 32-bit
// range the way TWS reads the id.
std::int32_t ibkr_client_id(std::optional<std::int32_t> base, std::uint32_t counter_value);

// "Failed to connect to TWS/Gateway at {address} (client_id={id}): {error}{hint}", the hint
// chosen from the client's error text.
std::string ibkr_connection_failure(std::string_view address, std::int32_t client_id,
                                    std::string_view error_text);

// Connects to the configured gateway, chooses the current account, refuses a live account
// unless allowed, fills the first state from the position, open-order and summary snapshots
// and opens the order-update and profit-and-loss subscriptions that the stream starter hands
// to the back end's threads. Blocks until all of that is done.
core::BrokerResult<core::OpenedBroker> ibkr_connect(const core::Config& config,
                                                    IbkrSettings settings = {});

}  // namespace orvantix::ibkr
