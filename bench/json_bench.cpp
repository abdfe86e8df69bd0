// Speed of reading a large ORDERS body into records and of writing a full state for the page.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_state.hpp"
#include "core/json_text.hpp"
#include "core/json_write.hpp"
#include "dxtrade/record_readers.hpp"

namespace orvantix::core {
namespace {

// 1,000 orders as the server sends them: numeric ids, epoch times, one leg each, the
// instruments map, and keys the reader skips.
std::string orders_body() {
  // The same orders as bench_state's busy_state, in the server's shape: integer quantities inside
  // the legs, doubles at the top level, and times 1,000 ms apart per order.
  JsonValue body = JsonValue::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string symbol = fmt::format("SYM{}", i % 150);
    const double price = 10.0 + (i % 997) * 0.37;
    // The instruments map keys 5000 + i % 150 to the symbol. These ids fall inside the busy
    // positions' range of 5000 to 5499.
    body.push_back({
        {"account", "ACC-1001:paper"},
        {"orderId", 900000000 + i},
        {"orderCode", fmt::format("OC-{}", i)},
        {"version", i % 5 + 1},
        {"clientOrderId", fmt::format("gwt-uid-{}-1b4e28ba-2fa1-11d2-883f-0016d3cca427", 1000 + i)},
        {"actionCode", "NEW"},
        {"legCount", 1},
        {"type", i % 3 == 0 ? "MARKET" : "LIMIT"},
        {"status", i % 4 == 0 ? "COMPLETED" : "WORKING"},
        {"finalStatus", i % 4 == 0},
        {"legs",
         {{{"instrument", symbol},
           {"positionEffect", i % 2 == 0 ? "OPENING" : "CLOSING"},
           {"price", price},
           {"legRatio", 1},
           {"quantity", 100 + i % 50},
           {"filledQuantity", i % 4 == 0 ? 100 : 0},
           {"remainingQuantity", i % 4 == 0 ? 0 : 100},
           {"averagePrice", price + 0.01}}}},
        {"orderChainId", 800000000 + i},
        {"quantity", (i % 2 == 0 ? 1 : -1) * (100.0 + i % 50)},
        {"limitPrice", price},
        {"averagePrice", price + 0.01},
        {"filledQuantity", i % 4 == 0 ? 100.0 : 0.0},
        {"remainingQuantity", i % 4 == 0 ? 0.0 : 100.0},
        {"timeInForce", "DAY"},
        {"instruments", {{std::to_string(5000 + i % 150), symbol}}},
        {"createdTime", 1700000000000 + i * 1000LL},
        {"modifiedTime", 1700000000500 + i * 1000LL},
        {"lastFillTime", 1700000000900 + i * 1000LL},
        {"priceOffset", nullptr},
        {"executions", JsonValue::array()},
        {"text", "routed via primary"},
    });
  }
  // Serialized once to text, so every benchmark reads the same bytes.
  return body.dump();
}

// The function-local static builds the body on first use only, so building it is never part of a
// timed loop.
const std::string& body_text() {
  static const std::string text = orders_body();
  return text;
}

// Parsing alone: the baseline that shows how much of BM_ReadOrders is parsing and how much is
// reading records.
void BM_BareParse(benchmark::State& state) {
  const std::string& text = body_text();
  for (auto _ : state) {
    auto value = JsonValue::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_ReadOrders(benchmark::State& state) {
  const std::string& text = body_text();
  for (auto _ : state) {
    // The reader's own parse, which refuses repeated keys. Every object here has distinct keys, so
    // the parse succeeds and its value is dereferenced.
    auto value = parse_json_text(text, RepeatedKey::FailOutermost);
    auto orders = dxtrade::read_orders(*value);
    // Fails the run if any order is rejected or dropped, so a broken reader is never reported as
    // fast.
    if (!orders || orders->size() != 1000) state.SkipWithError("orders did not read");
    benchmark::DoNotOptimize(orders);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadOrders)->Unit(benchmark::kMillisecond);

// Parses once, outside the loop, so only turning the value into records is timed.
void BM_ReadOrdersFromParsedValue(benchmark::State& state) {
  const JsonValue value = JsonValue::parse(body_text());
  for (auto _ : state) {
    auto orders = dxtrade::read_orders(value);
    benchmark::DoNotOptimize(orders);
  }
}
BENCHMARK(BM_ReadOrdersFromParsedValue)->Unit(benchmark::kMillisecond);

// The orders come through the reader rather than being built by hand, so the written state holds
// exactly what reading produces.
AppState full_state() {
  AppState state = new_app_state();
  state.current_account = Account{.id = "ACC-1001", .paper_money = true, .currency = "USD"};
  state.accounts = {*state.current_account};
  state.metrics = AccountMetrics{.available_funds = 100000.5, .equity = 123456.78};
  state.orders = *dxtrade::read_orders(JsonValue::parse(body_text()));
  bench::add_busy_positions_and_prices(state);
  return state;
}

// The state is built once, outside the loop; the counter reports the size of the last text
// written, which is the same on every iteration.
void BM_WriteState(benchmark::State& state) {
  const AppState app_state = full_state();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_json(app_state);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteState)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvantix::core

// Supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
