// The busy account the state benchmarks share: 500 positions and 150 prices around whatever
// orders the benchmark brings, or with 1,000 orders of its own.
#pragma once

#include <string>

#include <fmt/format.h>

#include "core/app_state.hpp"

namespace orvantix::bench {

// Appends to whatever positions the state already has, while the prices are set by symbol, so
// calling this twice doubles the positions but not the prices. The state is left marked connected
// with the status "Connected".
inline void add_busy_positions_and_prices(core::AppState& state) {
  for (int i = 0; i < 500; ++i) {
    // Instrument ids run from 5000 to 5499 and symbols from SYM0 to SYM499. Even i gives a long
    // position and odd i a short one: i=0 has quantity 100, i=1 has -101. Every position parses
    // its own copy of the same take-profit JSON.
    state.positions.push_back(core::Position{
        .uid = fmt::format("P{}", i),
        .account_id = "ACC-1001",
        .position_key = core::PositionKey{.instrument_id = std::to_string(5000 + i),
                                          .position_code = fmt::format("PC{}", i)},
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
  // Only SYM0 to SYM149 get a quote, so 350 of the 500 positions have no price. Each quote's last
  // lies between its bid and its ask: for i=0 these are 10.01, 10.02 and 10.03.
  for (int i = 0; i < 150; ++i) {
    const std::string symbol = fmt::format("SYM{}", i);
    state.prices[symbol] = core::PriceQuote{.symbol = symbol,
                                            .bid = 10.01 + i,
                                            .ask = 10.03 + i,
                                            .last = 10.02 + i,
                                            .timestamp = 1700000000000};
  }
  state.connected = true;
  state.status = "Connected";
}

// The state of a busy account: 1,000 orders with one leg each, 500 positions, 150 prices.
inline core::AppState busy_state() {
  // Starts from new_app_state, with one paper account that is both the current account and the
  // whole account list.
  core::AppState state = core::new_app_state();
  state.current_account = core::Account{.id = "ACC-1001", .paper_money = true, .currency = "USD"};
  state.accounts = {*state.current_account};
  state.metrics = core::AccountMetrics{.available_funds = 100000.5, .equity = 123456.78};
  for (int i = 0; i < 1000; ++i) {
    // i % 150 spreads the 1,000 orders over the 150 quoted symbols: SYM0 to SYM99 get 7 orders
    // each and SYM100 to SYM149 get 6.
    const std::string symbol = fmt::format("SYM{}", i % 150);
    // The price steps by 0.37 and wraps after 997 orders: i=0 gives 10.0, i=996 gives 378.52, and
    // i=997 gives 10.0 again.
    const double price = 10.0 + (i % 997) * 0.37;
    // Every fourth order (i % 4 == 0) is COMPLETED and fully filled, 100 filled with 0 remaining;
    // the rest are WORKING with nothing filled. Even i buys with a positive quantity, odd i sells
    // with a negative one, and the size is 100 + i % 50.
    state.orders.push_back(core::Order{
        .account = "ACC-1001:paper",
        .order_id = std::to_string(900000000 + i),
        .order_code = fmt::format("OC-{}", i),
        .version = i % 5 + 1,
        .client_order_id = fmt::format("gwt-uid-{}-1b4e28ba-2fa1-11d2-883f-0016d3cca427", 1000 + i),
        .action_code = "NEW",
        .leg_count = 1,
        .order_type = i % 3 == 0 ? "MARKET" : "LIMIT",
        .instrument = symbol,
        .status = i % 4 == 0 ? "COMPLETED" : "WORKING",
        .final_status = i % 4 == 0,
        .side = i % 2 == 0 ? "BUY" : "SELL",
        .tif = "DAY",
        .legs = std::vector{core::OrderLeg{.instrument = symbol,
                                           .position_effect = i % 2 == 0 ? "OPENING" : "CLOSING",
                                           .price = price,
                                           .leg_ratio = 1,
                                           .quantity = 100.0 + i % 50,
                                           .filled_quantity = i % 4 == 0 ? 100.0 : 0.0,
                                           .remaining_quantity = i % 4 == 0 ? 0.0 : 100.0,
                                           .average_price = price + 0.01}},
        .issue_time = "2026-01-15T14:30:00.123Z",
        .transaction_time = "2026-01-15T14:30:01.456Z",
        .order_chain_id = std::to_string(800000000 + i),
        .quantity = (i % 2 == 0 ? 1 : -1) * (100.0 + i % 50),
        .limit_price = price,
        .average_price = price + 0.01,
        .filled_quantity = i % 4 == 0 ? 100.0 : 0.0,
        .remaining_quantity = i % 4 == 0 ? 0.0 : 100.0,
        .time_in_force = "DAY",
    });
  }
  // Positions and prices go in after the orders, so the orders list is exactly these 1,000.
  bench::add_busy_positions_and_prices(state);
  return state;
}

}  // namespace orvantix::bench
