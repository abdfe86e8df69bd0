// The DXtrade stream chain (frames -> messages -> events -> state) over a burst of 10,000
// mixed messages, next to a bare JSON parse of the same envelopes.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "dxtrade/events.hpp"
#include "dxtrade/frames.hpp"

namespace {

using namespace orvantix;

// Every envelope appears once per iteration, so each benchmark reports items as iterations times
// this count and their rates compare per message.
constexpr int kMessages = 10'000;

// This runs during static initialization, before main starts any benchmark, so the variable is
// gone before timing begins; the bool only makes the lambda run.
const bool kQuiet = [] {
  ::unsetenv("ORVANTIX_DEBUG");  // measure the chain as it runs without debugging
  return true;
}();

const char* const kSymbols[] = {"AAPL", "MSFT",  "NVDA", "AMZN", "TSLA",
                                "META", "GOOGL", "AMD",  "NFLX", "INTC"};

// Symbols cycle through the ten names and the bid steps by 0.01 with i modulo 997. For i = 1000
// that gives AAPL with bid 100.03, ask 100.05, mark 100.040 and date 1700000001000. Doubled braces
// are literal braces in fmt.
std::string quote_envelope(int i) {
  const char* symbol = kSymbols[i % 10];
  const double bid = 100 + (i % 997) * 0.01;
  return fmt::format(
      R"({{"type":"QUOTE","accountId":null,"body":[{{"symbol":"{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.3f},"date":{}}}]}})",
      symbol, bid, bid + 0.02, bid + 0.01, 1700000000000LL + i);
}

// Three working limit orders on the first three symbols, with ids 5000 + i + k, so i = 7 yields
// ids 5007 to 5009. An odd k gets quantity -100.
std::string orders_envelope(int i) {
  std::string orders;
  for (int k = 0; k < 3; ++k) {
    if (k) orders += ',';
    orders += fmt::format(
        R"({{"account":"1001","orderId":{},"orderCode":"OC{}","version":{},"clientOrderId":"gwt-uid-{}-c7e9a3f2","legCount":1,"type":"LIMIT","status":"WORKING","finalStatus":false,"legs":[{{"instrument":"{}","positionEffect":"OPENING","price":{:.2f},"legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":0}}],"orderChainId":{},"quantity":{},"limitPrice":{:.2f},"filledQuantity":0,"remainingQuantity":100,"timeInForce":"DAY","instruments":{{"{}":{{"id":{}}}}},"createdTime":{},"modifiedTime":{}}})",
        5000 + i + k, 5000 + i + k, k + 1, 1000 + k, kSymbols[k], 150.0 + k, 5000 + i + k,
        k % 2 ? -100 : 100, 150.0 + k, kSymbols[k], 2001 + k, 1700000000000LL + i,
        1700000005000LL + i);
  }
  return fmt::format(R"({{"type":"ORDERS","accountId":1001,"body":[{}]}})", orders);
}

// Four positions, each already carrying its symbol, on instrument ids 2001 to 2004.
std::string positions_envelope(int i) {
  std::string positions;
  for (int k = 0; k < 4; ++k) {
    if (k) positions += ',';
    positions += fmt::format(
        R"({{"uid":"p{}","accountId":"1001","positionKey":{{"instrumentId":{},"positionCode":"POS-{}"}},"quantity":{},"cost":{:.2f},"costBasis":{:.2f},"openCost":{:.2f},"marginRate":0.25,"time":{},"modifiedTime":{},"userLogin":"demo","takeProfit":null,"stopLoss":null,"symbol":"{}"}})",
        k, 2001 + k, k, 100 * (k + 1), 15000.0 + i % 100, 150.0 + k, 15000.0, 1700000000000LL,
        1700000000000LL + i, kSymbols[k]);
  }
  return fmt::format(R"({{"type":"POSITIONS","accountId":1001,"body":[{}]}})", positions);
}

std::string metrics_envelope(int i) {
  return fmt::format(
      R"({{"type":"ACCOUNT_METRICS","accountId":1001,"body":{{"allMetrics":{{"availableFunds":{:.2f},"openPl":{:.2f},"equity":{:.2f},"initialMargin":25000,"maintenanceMargin":20000,"netLiquidation":{:.2f},"cashWithoutLoan":50000,"stockBuyingPower":200000,"settledFunds":50000,"dayClosedPl":-12.5,"dayNetPl":{:.2f},"dayOpenPl":{:.2f}}}}}}})",
      50000.0 + i, 250.75 + i % 50, 100250.75 + i, 100250.75 + i, 238.25 + i % 50, 250.75 + i % 50);
}

// Seven quotes to one each of the others, as a busy price stream looks.
std::vector<std::string> burst_envelopes() {
  std::vector<std::string> envelopes;
  envelopes.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    // Remainders 7, 8 and 9 pick the other kinds, so the 10,000 envelopes hold 7,000 quotes and
    // 1,000 each of orders, positions and metrics.
    switch (i % 10) {
      case 7: envelopes.push_back(orders_envelope(i)); break;
      case 8: envelopes.push_back(positions_envelope(i)); break;
      case 9: envelopes.push_back(metrics_envelope(i)); break;
      default: envelopes.push_back(quote_envelope(i)); break;
    }
  }
  return envelopes;
}

// Length-prefixed frames of one to eight messages each.
std::vector<std::string> burst_frames(const std::vector<std::string>& envelopes) {
  std::vector<std::string> frames;
  std::size_t i = 0;
  // n runs 1 to 8 and then wraps to 1. Eight frames carry 36 messages, so 277 cycles take 9,972
  // and frames of 1 to 7 take the last 28, which makes 2,223 frames.
  for (int n = 1; i < envelopes.size(); n = n % 8 + 1) {
    std::string frame;
    for (int k = 0; k < n && i < envelopes.size(); ++k, ++i) {
      frame += std::to_string(envelopes[i].size());  // ASCII: bytes and UTF-16 units agree
      frame += '|';
      frame += envelopes[i];
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// This is built once on first call and shared by every benchmark. Frames are cut from these same
// envelopes, so all three benchmarks handle the same bytes.
const std::vector<std::string>& envelopes() {
  static const auto value = burst_envelopes();
  return value;
}

const std::vector<std::string>& frames() {
  static const auto value = burst_frames(envelopes());
  return value;
}

// Parses each envelope on its own, as the baseline for what frame splitting and event mapping add.
void BM_BareJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& envelope : envelopes()) {
      auto value = nlohmann::json::parse(envelope);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

void BM_FramesToMessages(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& frame : frames()) {
      auto parsed = dxtrade::parse_ws_frames(frame);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_FramesToMessages)->Unit(benchmark::kMillisecond);

void BM_WholeChain(benchmark::State& state) {
  // The state is built outside the timed loop and carries over between iterations, so after the
  // first pass each price update meets a symbol already stored.
  auto app = core::new_app_state();
  // Account 1001 is made current first, because with no current account, order and position lists
  // naming an account would be held back rather than applied.
  core::apply_broker_event(
      app, core::event::Accounts{core::Account{.id = "1001"}, {core::Account{.id = "1001"}}});
  // Sums the per-event change flags; passing the total to DoNotOptimize keeps the applying from
  // being optimized away.
  std::size_t changed = 0;
  for (auto _ : state) {
    for (const auto& frame : frames()) {
      auto parsed = dxtrade::parse_ws_frames(frame);
      for (auto& message : parsed.messages) {
        for (auto& event : dxtrade::message_to_events(std::move(message))) {
          changed += core::apply_broker_event(app, std::move(event));
        }
      }
    }
  }
  benchmark::DoNotOptimize(changed);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_WholeChain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
