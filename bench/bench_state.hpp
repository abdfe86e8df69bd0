// The busy account the state benchmarks share: 500 positions and 150 prices around whatever
// orders the benchmark brings.
#pragma once

#include <string>

#include <fmt/format.h>

#include "core/app_state.hpp"

namespace orvantix::bench {

inline void add_busy_positions_and_prices(core::AppState& state) {
  for (int i = 0; i < 500; ++i) {
    state.positions.push_back(core::Position{
        .uid = fmt::format("P{}", i),
        .account_id = "ACC-1001",
        .position_key = core::PositionKey{.instrument_id = std::to_string(5000 + i), .position_code = fmt::format("PC{}", i)},
        .quantity = (i % 2 == 0 ? 1 : -1) * (100.0 + i),
        .cost = 1234.5 + i,
        .cost_basis = 12.345 + i,
        .open_cost = 1234.5 + i,
        .margin_rate = 0.25,
        .time = 1700000000000 + i,
        .modified_time = 1700000000500 + i,
        .user_login = "trader",
        .take_profit = core::JsonValue::parse(R"({"price":12.5,"orderId":77})"),
        .symbol = fmt::format("SYM{}", i),
    });
  }
  for (int i = 0; i < 150; ++i) {
    const std::string symbol = fmt::format("SYM{}", i);
    state.prices[symbol] = core::PriceQuote{.symbol = symbol, .bid = 10.01 + i, .ask = 10.03 + i,
                                            .last = 10.02 + i, .timestamp = 1700000000000};
  }
  state.connected = true;
  state.status = "Connected";
}

}  // namespace orvantix::bench
