// Speed of the way from an emitted "state-update" to the script that hands it to the page, for
// the busy account's payload (1,000 orders, 500 positions), whole and with the keys quotes and
// figures change: the bridge's message, the outbox, and the delivery script.
#include <string>

#include <benchmark/benchmark.h>

#include "app/page_events.hpp"
#include "bench/bench_state.hpp"
#include "core/text_buffers.hpp"
#include "gui/bridge_messages.hpp"
#include "gui/outbox.hpp"

namespace orvantix::gui {
namespace {

// What the shell does with one update: the message around the payload (moved in, as the pump
// hands it over), queued, taken by the main thread and laid out as one script.
void BM_EmitToDeliveryScript(benchmark::State& state) {
  const std::string payload = app::state_update_payload(
      bench::busy_state(), 1, static_cast<core::StateSections>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string emitted =
        core::take_text_buffer(payload.size() + payload.size() / 8);  // as the pump writes it
    emitted = payload;
    state.ResumeTiming();
    Outbox outbox;
    outbox.push_event("state-update",
                      event_message("state-update", std::move(emitted), JsonSource::OurWriter),
                      app::Delivery::Replaceable);
    std::string script = delivery_script(outbox.take(0));
    bytes = script.size();
    benchmark::DoNotOptimize(script);
    core::give_back_text_buffer(std::move(script));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EmitToDeliveryScript)
    ->Arg(core::section::kAll)
    ->Arg(core::section::kPrices | core::section::kMetrics)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvantix::gui

BENCHMARK_MAIN();
