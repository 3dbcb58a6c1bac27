// Transaction database costs: a PeerTransaction write (its primary table and
// six index tables, one committed transaction), a whole usage report (with its
// two peer records), and the newest-first list over 100,000 stored rows. Then
// what a remote request pays the store, through the calls the request paths
// make: its swarm record (64 requests at once, each awaiting its own), the
// blocked-peer check, and the room's static pair.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "p2p_proxy/room_keys.hpp"
#include "platform/runtime/runtime.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/transaction_listing.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/tx_db.hpp"

namespace {

using zurera::PeerTransaction;
using zurera::TxDb;

// Gives each benchmark a database file in a scratch folder of its own. The process id and the name
// in the path keep two runs, or two benchmarks in one run, from opening the same file.
struct BenchDb {
  explicit BenchDb(const std::string& name) {
    dir = std::filesystem::temp_directory_path() /
          ("zurera-tx-db-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(dir);
    db = std::make_unique<TxDb>(zurera::open_tx_db_at((dir / "zurera_transactions.db").string()).value());
  }
  ~BenchDb() {
    // The database must close before its folder is deleted. Left to the members' own destruction,
    // db would go only after this body, when its files had already been removed.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<TxDb> db;
};

// Builds a record from i alone, so equal numbers give equal rows and a rising counter gives a new
// req_id each time.
PeerTransaction sample(std::uint64_t i) {
  PeerTransaction record;
  record.req_id = "p2p_" + std::to_string(1000000000 + i);
  record.consumer_peer_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The last digit completes the id, which spreads the rows over ten providers.
  record.provider_peer_id = "7c9e6679-7425-40de-944b-e07fc1f90ae" + std::to_string(i % 10);
  record.counterparty_peer_id = record.provider_peer_id;
  record.model = "llama3.1:8b-instruct-q" + std::to_string(i % 4);
  record.status = i % 3 == 0 ? "settled" : "pending";
  record.role = "consumer";
  // Integer division puts three neighbours in the same second: i = 3, 4 and 5 all give 1700000001,
  // and of these only 3 is "settled". A newest-first sort therefore meets many ties.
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
    // Opened inside the loop so that every iteration pays for a full transaction, commit included.
    auto txn = bench.db->store().begin_write().value();
    // A failed upsert skips the commit.
    if (!zurera::tx_db::upsert_transaction(txn, sample(i++)) || !txn.commit())
      state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because waiting for the disk during a commit uses no CPU time and would
// otherwise be missing from the result.
BENCHMARK(BM_PeerTransactionWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UsageReportWrite(benchmark::State& state) {
  BenchDb bench("report");
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto txn = bench.db->store().begin_write().value();
    const auto record = sample(i++);
    // i has already advanced here, so the report for p2p_1000000000 carries the time 1700000001.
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
    // Fills the table in a single transaction before timing starts; the block ends that
    // transaction before the first read begins.
    auto txn = bench.db->store().begin_write().value();
    for (std::uint64_t i = 0; i < rows; ++i) (void)zurera::tx_db::upsert_transaction(txn, sample(i));
    (void)txn.commit();
  }
  for (auto _ : state) {
    auto txn = bench.db->store().begin_read().value();
    auto all = zurera::tx_db::load_all_transactions(txn);
    if (!all) state.SkipWithError("load failed");
    // The listing takes the loaded rows over, so each iteration has to load them again.
    auto page = zurera::tx_db::list_transactions(std::move(*all), 50, 0);
    benchmark::DoNotOptimize(page);
  }
}
// With the iteration count fixed, the library needs no trial runs to find one, each of which would
// fill the table again.
BENCHMARK(BM_ListTransactions)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// 64 swarm records at once, each awaited by its own task, as 64 requests
// finishing together record theirs.
void BM_SwarmRecordsAwaited(benchmark::State& state) {
  BenchDb bench("swarm");
  // Declared after bench and so destroyed before it, while the database is still open.
  zurera::platform::runtime::Runtime runtime(2);
  constexpr int kAtOnce = 64;
  std::uint64_t i = 0;
  for (auto _ : state) {
    std::vector<std::future<zurera::Result<void>>> records;
    for (int r = 0; r < kAtOnce; ++r) {
      const auto record = sample(i++);
      // co_spawn returns at once with a future, so all 64 tasks are started before the first is
      // waited for.
      records.push_back(boost::asio::co_spawn(
          runtime.executor(),
          zurera::tx_db_record_provider_transaction(*bench.db, record.req_id, "provider", "me",
                                                    record.consumer_peer_id, record.model, 1, 2, 3),
          boost::asio::use_future));
    }
    // Waiting for every future keeps one batch from running into the next.
    for (auto& record : records) {
      if (!record.get()) state.SkipWithError("record failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kAtOnce);
}
BENCHMARK(BM_SwarmRecordsAwaited)->Unit(benchmark::kMicrosecond)->UseRealTime();

boost::asio::awaitable<bool> check_blocked(TxDb db, int times) {
  bool any = false;
  for (int t = 0; t < times; ++t) {
    // Names cycle through peer-0 to peer-19 and the caller blocks the first ten, so half the
    // checks find a blocked peer: t = 27 asks for peer-7, which is blocked, t = 33 for peer-13,
    // which is not.
    auto blocked = co_await zurera::tx_db_is_peer_blocked(db, "peer-" + std::to_string(t % 20));
    // A failed lookup counts as not blocked. The lookup comes before this test, so an earlier hit
    // never saves a later one.
    any = any || (blocked && *blocked);
  }
  co_return any;
}

// The check every remote request makes, 1,000 in a row, with 10 peers blocked.
void BM_BlockedPeerCheck(benchmark::State& state) {
  BenchDb bench("blocked");
  zurera::platform::runtime::Runtime runtime(2);
  for (int b = 0; b < 10; ++b) {
    (void)runtime.block_on(
        zurera::tx_db_block_peer(*bench.db, "peer-" + std::to_string(b), "local", std::nullopt));
  }
  constexpr int kChecks = 1000;
  // One block_on covers a thousand checks, which spreads the cost of entering the runtime thinly
  // over them.
  for (auto _ : state) benchmark::DoNotOptimize(runtime.block_on(check_blocked(*bench.db, kChecks)));
  state.SetItemsProcessed(state.iterations() * kChecks);
}
BENCHMARK(BM_BlockedPeerCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The room's root and static pair as a provider takes them for each request.
void BM_RoomStaticKeypair(benchmark::State& state) {
  BenchDb bench("room");
  const std::string room = "0b9f31c5403adf5a5676eafcf2ed391dec857be4b8d54e9ae0923a3d10f86e47";
  for (auto _ : state) {
    // Derived inside the loop so that its cost is part of the measured time.
    const auto root = zurera::derive_room_root("bench-token", room);
    auto pair = zurera::room_static_keypair(*bench.db, room, root);
    if (!pair) state.SkipWithError("pair failed");
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_RoomStaticKeypair)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
