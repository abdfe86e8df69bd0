// Journal write speed for 1,000-order batches: one transaction per batch against one per row.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/order_journal.hpp"

namespace {

using orvantix::app::OrderJournal;
using orvantix::app::OrderLogBatch;

constexpr int kBatchSize = 1000;

orvantix::core::Order order(int id) {
  return {.account = "ACC-1",
          .order_id = "ORD-" + std::to_string(id),
          .version = 1,
          .order_type = "LIMIT",
          .instrument = "AAPL",
          .status = "WORKING",
          .final_status = false,
          .side = "BUY",
          .tif = "DAY",
          .issue_time = "2026-07-15T14:00:00.123Z",
          .transaction_time = "2026-07-15T14:00:01.456Z",
          .order_chain_id = "CHAIN-" + std::to_string(id),
          .quantity = 100,
          .limit_price = 187.25,
          .average_price = 187.2,
          .filled_quantity = 40,
          .remaining_quantity = 60,
          .time_in_force = "DAY"};
}

// The file lives on the disk of the temporary folder, as orders.db lives on the settings disk:
// what is measured is mostly the wait for the disk at each commit.
class ScratchJournal {
 public:
  ScratchJournal() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvantix-journal-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~ScratchJournal() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path path() const { return folder_ / "orders.db"; }

 private:
  std::filesystem::path folder_;
};

// A full order list as the journal receives it several times a second.
void write_batches(benchmark::State& state, bool one_transaction_per_batch) {
  ScratchJournal scratch;
  auto journal = OrderJournal::open(scratch.path());
  if (!journal) {
    state.SkipWithError(journal.error().c_str());
    return;
  }
  OrderLogBatch whole{.account_id = "ACC-1", .orders = {}};
  for (int i = 0; i < kBatchSize; ++i) whole.orders.push_back(order(i));
  // The old rule, a commit per row, is the same 1,000 orders handed over one by one.
  std::vector<OrderLogBatch> singles;
  for (const auto& one : whole.orders) singles.push_back({.account_id = "ACC-1", .orders = {one}});

  for (auto _ : state) {
    if (one_transaction_per_batch) {
      journal->write(whole);
    } else {
      for (const auto& single : singles) journal->write(single);
    }
  }
  state.counters["rows_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatchSize), benchmark::Counter::kIsRate);
}

void BM_JournalOneTransactionPerBatch(benchmark::State& state) { write_batches(state, true); }
void BM_JournalOneTransactionPerRow(benchmark::State& state) { write_batches(state, false); }

BENCHMARK(BM_JournalOneTransactionPerBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JournalOneTransactionPerRow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
