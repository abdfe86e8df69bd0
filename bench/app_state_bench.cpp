// Speed of apply_broker_event on its hot paths: price ticks, instrument batches, position lists.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/app_state.hpp"

namespace orvantix::core {
namespace {

std::string symbol_name(int i) { return "SYM" + std::to_string(i); }

std::vector<Instrument> instruments(int count, const char* description) {
  std::vector<Instrument> list;
  for (int i = 0; i < count; ++i) {
    list.push_back({.id = std::to_string(i), .symbol = symbol_name(i), .description = description});
  }
  return list;
}

// One tick among many known symbols, as the stream delivers them while the page is open.
void BM_PriceTick(benchmark::State& bench) {
  const int symbols = static_cast<int>(bench.range(0));
  AppState state = new_app_state();
  for (int i = 0; i < symbols; ++i) {
    apply_broker_event(state, event::PriceUpdate{{.symbol = symbol_name(i), .bid = 1, .ask = 2}});
  }
  int i = 0;
  for (auto _ : bench) {
    bool changed = apply_broker_event(
        state,
        event::PriceUpdate{{.symbol = symbol_name(i++ % symbols), .last = 1.5, .timestamp = i}});
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_PriceTick)->Arg(10)->Arg(1000);

// A batch that re-describes every known instrument (the open's catalogue refresh).
void BM_InstrumentBatch(benchmark::State& bench) {
  const int count = static_cast<int>(bench.range(0));
  AppState state = new_app_state();
  apply_broker_event(state, event::Instruments{instruments(count, "first")});
  for (auto _ : bench) {
    bench.PauseTiming();
    event::Instruments batch{instruments(count, "again")};
    bench.ResumeTiming();
    apply_broker_event(state, std::move(batch));
  }
  bench.SetItemsProcessed(bench.iterations() * count);
}
BENCHMARK(BM_InstrumentBatch)->Arg(100)->Arg(5000);

// One instrument described again among many known ones (a symbol search result).
void BM_OneInstrumentAmongMany(benchmark::State& bench) {
  AppState state = new_app_state();
  apply_broker_event(state, event::Instruments{instruments(5000, "first")});
  int i = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    event::Instruments one{
        {{.id = "x", .symbol = symbol_name(i++ % 5000), .description = "again"}}};
    bench.ResumeTiming();
    apply_broker_event(state, std::move(one));
  }
}
BENCHMARK(BM_OneInstrumentAmongMany);

// A position list whose symbols all come from the instrument list.
void BM_PositionsWithoutSymbols(benchmark::State& bench) {
  const int count = static_cast<int>(bench.range(0));
  AppState state = new_app_state();
  apply_broker_event(state, event::Instruments{instruments(5000, "x")});
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<Position> positions;
    for (int i = 0; i < count; ++i) {
      positions.push_back(
          {.position_key = PositionKey{.instrument_id = std::to_string(i * 7 % 5000)}});
    }
    bench.ResumeTiming();
    apply_broker_event(state, event::Positions{"", std::move(positions)});
  }
}
BENCHMARK(BM_PositionsWithoutSymbols)->Arg(200);

}  // namespace
}  // namespace orvantix::core

BENCHMARK_MAIN();
