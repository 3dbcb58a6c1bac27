// Transaction database costs: a PeerTransaction write (its primary table and
// six index tables, one committed transaction), a whole usage report (with its
// two peer records), and the newest-first list over 100,000 stored rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tx_db/transaction_listing.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/tx_db.hpp"

namespace {

using zurera::PeerTransaction;
using zurera::TxDb;

struct BenchDb {
  explicit BenchDb(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / ("zurera-tx-db-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(dir);
    db = std::make_unique<TxDb>(zurera::open_tx_db_at((dir / "zurera_transactions.db").string()).value());
  }
  ~BenchDb() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<TxDb> db;
};

PeerTransaction sample(std::uint64_t i) {
  PeerTransaction record;
  record.req_id = "p2p_" + std::to_string(1000000000 + i);
  record.consumer_peer_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  record.provider_peer_id = "7c9e6679-7425-40de-944b-e07fc1f90ae" + std::to_string(i % 10);
  record.counterparty_peer_id = record.provider_peer_id;
  record.model = "llama3.1:8b-instruct-q" + std::to_string(i % 4);
  record.status = i % 3 == 0 ? "settled" : "pending";
  record.role = "consumer";
  record.reported_at_unix = 1700000000 + i / 3;
  record.prompt_tokens = 100;
  record.completion_tokens = 200;
  record.total_tokens = 300;
  record.local_credit_delta = -300;
  return record;
}

void BM_PeerTransactionWrite(benchmark::State& state) {
  BenchDb bench("write");
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto txn = bench.db->store().begin_write().value();
    if (!zurera::tx_db::upsert_transaction(txn, sample(i++)) || !txn.commit()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerTransactionWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UsageReportWrite(benchmark::State& state) {
  BenchDb bench("report");
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto txn = bench.db->store().begin_write().value();
    const auto record = sample(i++);
    if (!zurera::tx_db::record_usage_report(txn, 1700000000 + i, record.req_id, "provider", "me",
                                            record.consumer_peer_id, record.model, 1, 2, 3) ||
        !txn.commit()) {
      state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UsageReportWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListTransactions(benchmark::State& state) {
  BenchDb bench("list");
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  {
    auto txn = bench.db->store().begin_write().value();
    for (std::uint64_t i = 0; i < rows; ++i) (void)zurera::tx_db::upsert_transaction(txn, sample(i));
    (void)txn.commit();
  }
  for (auto _ : state) {
    auto txn = bench.db->store().begin_read().value();
    auto all = zurera::tx_db::load_all_transactions(txn);
    if (!all) state.SkipWithError("load failed");
    auto page = zurera::tx_db::list_transactions(std::move(*all), 50, 0);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListTransactions)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
