// Speed of the session's page traffic: the "state-update" payload beside a plain copy of the
// state, and the event pump under a quote burst with 1,000 orders and 500 positions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/session.hpp"
#include "bench/bench_state.hpp"
#include "core/json_write.hpp"
#include "tests/app/scripted_broker.hpp"

namespace orvantix::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The state of a busy account: 1,000 orders with one leg each, 500 positions, 150 prices.
core::AppState busy_state() {
  core::AppState state = core::new_app_state();
  state.current_account = core::Account{.id = "ACC-1001", .paper_money = true, .currency = "USD"};
  state.accounts = {*state.current_account};
  state.metrics = core::AccountMetrics{.available_funds = 100000.5, .equity = 123456.78};
  for (int i = 0; i < 1000; ++i) {
    const std::string symbol = fmt::format("SYM{}", i % 150);
    const double price = 10.0 + (i % 997) * 0.37;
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
  bench::add_busy_positions_and_prices(state);
  return state;
}

// The yardstick: what a plain deep copy of the same state costs on this machine.
void BM_StateCopy(benchmark::State& state) {
  const core::AppState app_state = busy_state();
  for (auto _ : state) {
    core::AppState copy = app_state;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StateCopy)->Unit(benchmark::kMillisecond);

void BM_StateUpdatePayload(benchmark::State& state) {
  const core::AppState app_state = busy_state();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = state_update_payload(app_state);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateUpdatePayload)->Unit(benchmark::kMillisecond);

// A shell that notes when each "state-update" went out, keeping its payload for later reading.
class TimingShell : public Shell {
 public:
  void emit(std::string_view event, std::optional<std::string> payload) override {
    if (event != "state-update") return;
    std::lock_guard lock(mutex_);
    emits_.push_back({Clock::now(), std::move(*payload)});
    changed_.notify_all();
  }
  void close_window() override {}

  struct Emit {
    Clock::time_point at;
    std::string payload;
  };
  std::vector<Emit> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(emits_, {});
  }
  // Waits until a payload carries a quote time stamp of at least `stamp`.
  bool wait_for_stamp(std::int64_t stamp, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !emits_.empty() && newest_stamp(emits_.back().payload) >= stamp; });
  }

  // The newest quote time stamp in a payload: only prices carry "timestamp".
  static std::int64_t newest_stamp(const std::string& payload) {
    std::int64_t newest = 0;
    constexpr std::string_view key = "\"timestamp\":";
    for (auto at = payload.find(key); at != std::string::npos; at = payload.find(key, at + 1)) {
      newest = std::max<std::int64_t>(newest, std::atoll(payload.c_str() + at + key.size()));
    }
    return newest;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emit> emits_;
};

// A live session around the busy state with the pump running on its own thread.
struct PumpSession {
  PumpSession() {
    core::AppState state = busy_state();
    for (auto& [symbol, price] : state.prices) price.timestamp = 0;  // older than every stamp sent
    gui->app_state.set(std::move(state));
    context = CommandContext{gui, shell, std::make_shared<SessionSettings>()};
    pump = std::thread([this] { event_pump(context, gui->session_generation.load(), stream.starter()); });
    stream.wait_started(5s);
  }
  ~PumpSession() {
    gui->stop_requested.set(true);
    stream.close();
    pump.join();
  }

  std::shared_ptr<GuiState> gui = std::make_shared<GuiState>(std::nullopt);
  std::shared_ptr<TimingShell> shell = std::make_shared<TimingShell>();
  testing::ScriptedStream stream;
  CommandContext context;
  std::thread pump;
};

// Quote time stamps are nanoseconds since the run began, so each payload tells which sends it
// already shows.
core::BrokerEvent stamped_quote(int i, std::int64_t stamp) {
  return core::event::PriceUpdate{core::PriceQuote{.symbol = fmt::format("SYM{}", i % 150), .bid = 10.0 + i % 100,
                                                   .ask = 10.5 + i % 100, .timestamp = stamp}};
}

// As many quotes as the pump takes: a batch sent at once, timed until the page shows the last.
void BM_PumpThroughput(benchmark::State& state) {
  PumpSession session;
  constexpr int kBatch = 20000;
  std::int64_t stamp = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) session.stream.send(stamped_quote(i, ++stamp));
    if (!session.shell->wait_for_stamp(stamp, 30s)) state.SkipWithError("the pump fell behind for good");
    session.shell->take();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PumpThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 2,000 quotes a second for three seconds: from each send to the first "state-update" that
// shows it, median and 99th percentile, and the last second's 99th percentile against the
// first's to show whether a backlog grows.
void BM_PumpLatencyAt2000PerSecond(benchmark::State& state) {
  for (auto _ : state) {
    PumpSession session;
    const auto begun = Clock::now();
    auto stamp_of = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t - begun).count(); };
    constexpr int kEvents = 6000;
    constexpr auto kGap = 500us;
    std::vector<std::int64_t> sent(kEvents);
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(begun + kGap * (i + 1));
      sent[i] = stamp_of(Clock::now());
      session.stream.send(stamped_quote(i, sent[i]));
    }
    if (!session.shell->wait_for_stamp(sent.back(), 10s)) state.SkipWithError("the last quote never showed");
    auto emits = session.shell->take();

    // Each payload shows every quote up to its newest stamp (the pump applies in order).
    std::vector<std::pair<std::int64_t, std::int64_t>> shown;  // (newest stamp, emit stamp)
    for (const auto& emit : emits) shown.emplace_back(TimingShell::newest_stamp(emit.payload), stamp_of(emit.at));
    std::vector<double> latency_ms;
    std::size_t next = 0;
    for (std::int64_t send : sent) {
      while (next < shown.size() && shown[next].first < send) ++next;
      if (next == shown.size()) break;
      latency_ms.push_back(static_cast<double>(shown[next].second - send) / 1e6);
    }
    auto percentile = [](std::vector<double> values, double p) {
      if (values.empty()) return 0.0;
      std::sort(values.begin(), values.end());
      return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
    };
    const std::size_t second = latency_ms.size() / 3;
    state.counters["median_ms"] = percentile(latency_ms, 0.5);
    state.counters["p99_ms"] = percentile(latency_ms, 0.99);
    state.counters["first_s_p99_ms"] = percentile({latency_ms.begin(), latency_ms.begin() + second}, 0.99);
    state.counters["last_s_p99_ms"] = percentile({latency_ms.end() - second, latency_ms.end()}, 0.99);
    state.counters["state_updates"] = static_cast<double>(emits.size());
  }
}
BENCHMARK(BM_PumpLatencyAt2000PerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace orvantix::app

BENCHMARK_MAIN();
