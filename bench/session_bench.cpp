// Speed of the session's page traffic: the "state-update" payload, whole and with the keys a
// quote changes, beside a plain copy of the state and a quote's apply; and the event pump under
// a quote burst and at a trader's quote rates, with 1,000 orders and 500 positions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/event_pump.hpp"
#include "app/page_events.hpp"
#include "bench/bench_state.hpp"
#include "core/json_write.hpp"
#include "core/text_buffers.hpp"
#include "tests/app/scripted_broker.hpp"

namespace orvantix::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The yardstick: what a plain deep copy of the same state costs on this machine.
void BM_StateCopy(benchmark::State& state) {
  const core::AppState app_state = bench::busy_state();
  for (auto _ : state) {
    core::AppState copy = app_state;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StateCopy)->Unit(benchmark::kMillisecond);

// The payload of the whole state, and of the keys quotes and figures change (what the pump
// sends once a frame under a quote flood), its buffer given back as the shell gives it.
void BM_StateUpdatePayload(benchmark::State& state) {
  const core::AppState app_state = bench::busy_state();
  const auto sections = static_cast<core::StateSections>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = state_update_payload(app_state, 1, sections);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
    core::give_back_text_buffer(std::move(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateUpdatePayload)
    ->Arg(core::section::kAll)
    ->Arg(core::section::kPrices | core::section::kMetrics)
    ->Unit(benchmark::kMicrosecond);

// One quote applied to the snapshot under its lock, as the pump applies it.
void BM_QuoteApplied(benchmark::State& state) {
  GuiState gui(std::nullopt);
  gui.app_state.set(bench::busy_state());
  const SessionSettings settings;
  int i = 0;
  for (auto _ : state) {
    auto snapshot = gui.app_state.lock();
    core::BrokerEvent quote = core::event::PriceUpdate{core::PriceQuote{
        .symbol = fmt::format("SYM{}", i % 150), .bid = 10.0 + i % 100, .timestamp = ++i}};
    benchmark::DoNotOptimize(apply_session_event(gui, **snapshot, std::move(quote), settings));
  }
}
BENCHMARK(BM_QuoteApplied)->Unit(benchmark::kMicrosecond);

// A shell that notes when each "state-update" went out and which quotes it showed. As the
// window's main thread does, a thread of its own takes each payload off the pump's hands,
// reads it and gives its buffer back for the next one.
class TimingShell : public Shell {
 public:
  // The reader ends when the shell goes (its stop flag).
  TimingShell() : reader_([this] { read_payloads(); }) {}
  ~TimingShell() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    reader_.join();
  }

  void emit(std::string_view event, std::optional<std::string> payload, Delivery) override {
    if (event != "state-update") return;
    {
      std::lock_guard lock(mutex_);
      queued_.push_back({Clock::now(), std::move(*payload)});
    }
    changed_.notify_all();
  }
  void close_window() override {}

  struct Emit {
    Clock::time_point at;
    std::int64_t newest_stamp;
  };
  std::vector<Emit> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(emits_, {});
  }
  // Waits until a payload carries a quote time stamp of at least `stamp`.
  bool wait_for_stamp(std::int64_t stamp, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return !emits_.empty() && emits_.back().newest_stamp >= stamp; });
  }

 private:
  struct Queued {
    Clock::time_point at;
    std::string payload;
  };

  // The newest quote time stamp in a payload: only prices carry "timestamp".
  static std::int64_t newest_stamp(const std::string& payload) {
    std::int64_t newest = 0;
    constexpr std::string_view key = "\"timestamp\":";
    for (auto at = payload.find(key); at != std::string::npos; at = payload.find(key, at + 1)) {
      newest = std::max<std::int64_t>(newest, std::atoll(payload.c_str() + at + key.size()));
    }
    return newest;
  }

  void read_payloads() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (stopping_) return;
      Queued next = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      const Emit read{next.at, newest_stamp(next.payload)};
      core::give_back_text_buffer(std::move(next.payload));
      lock.lock();
      emits_.push_back(read);
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queued_;
  std::vector<Emit> emits_;
  bool stopping_ = false;
  std::thread reader_;
};

// A live session around the busy state with the pump running on its own thread, which sends
// prices at most once per `page_frame`.
struct PumpSession {
  explicit PumpSession(std::chrono::milliseconds page_frame = SessionSettings{}.page_frame) {
    core::AppState state = bench::busy_state();
    for (auto& [symbol, price] : state.prices) price.timestamp = 0;  // older than every stamp sent
    gui->app_state.set(std::move(state));
    auto settings = std::make_shared<SessionSettings>();
    settings->page_frame = page_frame;
    context = CommandContext{gui, shell, std::move(settings)};
    pump =
        std::thread([this] { event_pump(context, gui->session.generation(), stream.starter()); });
    stream.wait_started(5s);
  }
  ~PumpSession() {
    gui->session.stop_requested.set(true);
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
  return core::event::PriceUpdate{core::PriceQuote{.symbol = fmt::format("SYM{}", i % 150),
                                                   .bid = 10.0 + i % 100,
                                                   .ask = 10.5 + i % 100,
                                                   .timestamp = stamp}};
}

// As many quotes as the pump takes: a batch sent at once, timed until the page shows the last.
void BM_PumpThroughput(benchmark::State& state) {
  PumpSession session;
  constexpr int kBatch = 20000;
  std::int64_t stamp = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) session.stream.send(stamped_quote(i, ++stamp));
    if (!session.shell->wait_for_stamp(stamp, 30s))
      state.SkipWithError("the pump fell behind for good");
    session.shell->take();
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PumpThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 2,000 quotes a second for three seconds: from each send to the first "state-update" that
// shows it, median and 99th percentile, and the last second's 99th percentile against the
// first's to show whether a backlog grows.
void BM_PumpLatencyAt2000PerSecond(benchmark::State& state) {
  for (auto _ : state) {
    PumpSession session;
    const auto begun = Clock::now();
    auto stamp_of = [&](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t - begun).count();
    };
    constexpr int kEvents = 6000;
    constexpr auto kGap = 500us;
    std::vector<std::int64_t> sent(kEvents);
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(begun + kGap * (i + 1));
      sent[i] = stamp_of(Clock::now());
      session.stream.send(stamped_quote(i, sent[i]));
    }
    if (!session.shell->wait_for_stamp(sent.back(), 10s))
      state.SkipWithError("the last quote never showed");
    auto emits = session.shell->take();

    // Each payload shows every quote up to its newest stamp (the pump applies in order).
    std::vector<std::pair<std::int64_t, std::int64_t>> shown;  // (newest stamp, emit stamp)
    for (const auto& emit : emits) shown.emplace_back(emit.newest_stamp, stamp_of(emit.at));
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
      return values[std::min(values.size() - 1,
                             static_cast<std::size_t>(p * static_cast<double>(values.size())))];
    };
    const std::size_t second = latency_ms.size() / 3;
    state.counters["median_ms"] = percentile(latency_ms, 0.5);
    state.counters["p99_ms"] = percentile(latency_ms, 0.99);
    state.counters["first_s_p99_ms"] =
        percentile({latency_ms.begin(), latency_ms.begin() + second}, 0.99);
    state.counters["last_s_p99_ms"] =
        percentile({latency_ms.end() - second, latency_ms.end()}, 0.99);
    state.counters["state_updates"] = static_cast<double>(emits.size());
  }
}
BENCHMARK(BM_PumpLatencyAt2000PerSecond)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Quotes at a trader's rate (the first argument, per second) for a second, with the pump's
// frame (the second, ms; 0 sends an update for every quote): the CPU time of the pump's thread
// per quote, with the payloads it writes, and the "state-update"s it sends per second.
void BM_PumpAtQuoteRate(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  for (auto _ : state) {
    PumpSession session{std::chrono::milliseconds(state.range(1))};
    clockid_t pump_clock{};
    if (pthread_getcpuclockid(session.pump.native_handle(), &pump_clock) != 0)
      state.SkipWithError("no thread clock");
    const auto pump_cpu_us = [&] {
      timespec now{};
      clock_gettime(pump_clock, &now);
      return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
    };
    const int quotes = static_cast<int>(rate);
    const auto gap = std::chrono::duration<double>(1.0 / rate);
    const double cpu_before = pump_cpu_us();
    const auto begun = Clock::now();
    for (int i = 0; i < quotes; ++i) {
      std::this_thread::sleep_until(begun +
                                    std::chrono::duration_cast<Clock::duration>(gap * (i + 1)));
      session.stream.send(stamped_quote(i, i + 1));
    }
    if (!session.shell->wait_for_stamp(quotes, 10s))
      state.SkipWithError("the last quote never showed");
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    state.counters["pump_cpu_us_per_quote"] = (pump_cpu_us() - cpu_before) / quotes;
    state.counters["updates_per_s"] = static_cast<double>(session.shell->take().size()) / seconds;
  }
}
BENCHMARK(BM_PumpAtQuoteRate)
    ->Args({100, 16})
    ->Args({100, 0})
    ->Args({1000, 16})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace orvantix::app

BENCHMARK_MAIN();
