// Store costs: a committed write per transaction (what one served request
// pays), a point read, and a scan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/store/store.hpp"

namespace store = zurera::platform::store;

namespace {

constexpr std::string_view kTable = "2_1_req_id";

// The directory name depends only on the process id, so two instances alive at once would share
// one directory. Each benchmark call builds its own instance and starts from an empty table.
struct BenchStore {
  BenchStore() {
    dir = std::filesystem::temp_directory_path() / ("zurera-store-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<store::Store>(store::Store::open(dir / "bench.db").value());
    auto txn = db->begin_write().value();
    (void)txn.ensure_table(kTable);
    (void)txn.commit();
  }
  ~BenchStore() {
    // Members outlive the destructor's body, so without this reset the store would still be open
    // while its directory is deleted.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  static store::Bytes key(std::uint64_t i) {
    store::Bytes k(8);
    // Most significant byte first, so bytewise order equals numeric order: 258 ends in the bytes
    // 1, 2 and sorts after 255, which ends in 0, 255.
    for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
    return k;
  }
  std::filesystem::path dir;
  std::unique_ptr<store::Store> db;
};

void BM_CommittedPut(benchmark::State& state) {
  BenchStore s;
  store::Bytes value(200, 0x42);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Begin and commit both fall inside the timed loop; the rising counter makes every put a new
    // key.
    auto txn = s.db->begin_write().value();
    (void)txn.put(kTable, BenchStore::key(i++), value);
    if (!txn.commit()) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_CommittedPut);

void BM_PutInOneTransaction(benchmark::State& state) {
  BenchStore s;
  store::Bytes value(200, 0x42);
  std::uint64_t i = 0;
  // Opened before the loop and committed after it, so the timing covers the puts alone.
  auto txn = s.db->begin_write().value();
  for (auto _ : state) (void)txn.put(kTable, BenchStore::key(i++), value);
  (void)txn.commit();
}
BENCHMARK(BM_PutInOneTransaction);

void fill(BenchStore& s, std::uint64_t n) {
  store::Bytes value(200, 0x42);
  auto txn = s.db->begin_write().value();
  for (std::uint64_t i = 0; i < n; ++i) (void)txn.put(kTable, BenchStore::key(i), value);
  (void)txn.commit();
}

void BM_GetInReadTransaction(benchmark::State& state) {
  BenchStore s;
  fill(s, 10000);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto txn = s.db->begin_read().value();
    // The modulo must match the filled count: the counter 10000 wraps to key 0, so every lookup is
    // for a stored key.
    benchmark::DoNotOptimize(txn.get(kTable, BenchStore::key(i++ % 10000)));
  }
}
BENCHMARK(BM_GetInReadTransaction);

void BM_ScanAll(benchmark::State& state) {
  BenchStore s;
  fill(s, 10000);
  for (auto _ : state) {
    auto txn = s.db->begin_read().value();
    benchmark::DoNotOptimize(txn.scan(kTable));
  }
  // Each iteration scans all 10000 filled rows, so 3 iterations count as 30000 items and the rate
  // is per row.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ScanAll);

}  // namespace

BENCHMARK_MAIN();
