// Sustained load on the usage writer: "local" usage records handed over at a
// fixed rate, as the proxy hands them over (spawn_local_usage_record), to the
// writer of a real database file in a scratch folder. Once a second it prints
// what the writer committed in that second and the resident memory; at the end
// it flushes, counts the rows in the file and prints a summary.
//
//   usage_writer_load [records per second = 10000] [seconds = 30] [writer|per-record]
//
// "per-record" is the path the writer replaced, for comparison: one task and
// one awaited write transaction per record (unbounded: it shows the pile-up).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "lobby/usage_report.hpp"
#include "platform/runtime/blocking_pools.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/tx_db.hpp"
#include "tx_db/usage_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kPeerId = "0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11";

// "VmRSS" or "VmHWM" of this process, in kB.
long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// One record the old way: a task of its own and one awaited write transaction.
boost::asio::awaitable<void> record_one(zurera::TxDb db, std::atomic<long>& done, zurera::TokenUsage usage) {
  co_await zurera::record_local_inference_usage(db, zurera::new_local_request_id(), std::string(kPeerId),
                                                "llama3.1:8b", usage);
  ++done;
}

}  // namespace

int main(int argc, char** argv) {
  const long rate = argc > 1 ? std::atol(argv[1]) : 10000;
  const long seconds = argc > 2 ? std::atol(argv[2]) : 30;
  const bool per_record = argc > 3 && std::string_view(argv[3]) == "per-record";
  if (rate <= 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: usage_writer_load [records per second] [seconds] [writer|per-record]\n");
    return 2;
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("zurera-usage-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  long rows = 0;
  long produced = 0;
  int status = 0;
  {
    zurera::platform::runtime::Runtime runtime(2);
    auto opened = zurera::open_tx_db_at((dir / "zurera_transactions.db").string());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      return 1;
    }
    zurera::TxDb db = std::move(*opened);
    zurera::UsageWriter& writer = db.usage_writer();
    std::atomic<long> done_single = 0;

    std::printf("mode %s, %ld records/s for %ld s, file %s\n", per_record ? "per-record" : "writer", rate,
                seconds, (dir / "zurera_transactions.db").c_str());
    std::printf("%4s %10s %9s %10s %12s %8s %8s\n", "s", "handed", "commits", "records", "rec/commit",
                "rss_MB", "peak_MB");
    const auto start = Clock::now();
    auto last = writer.stats();
    long last_single = 0;
    // Records go out in 1 ms steps, each step catching up with the schedule.
    for (long tick = 1; tick <= seconds * 1000; ++tick) {
      const long due = rate * tick / 1000;
      for (; produced < due; ++produced) {
        const zurera::TokenUsage usage{120, 380, 500};
        if (per_record) {
          zurera::platform::runtime::spawn(runtime.executor(), "per-record usage",
                                           record_one(db, done_single, usage));
        } else {
          zurera::spawn_local_usage_record(runtime.executor(), db, std::string(kPeerId), "llama3.1:8b",
                                           usage);
        }
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
      if (tick % 1000 != 0) continue;
      const auto now = writer.stats();
      long commits = static_cast<long>(now.commits - last.commits);
      long records = static_cast<long>(now.records - last.records);
      if (per_record) {
        records = done_single.load() - last_single;
        commits = records;
        last_single = done_single.load();
      }
      std::printf("%4ld %10ld %9ld %10ld %12.1f %8.1f %8.1f\n", tick / 1000, produced, commits, records,
                  commits > 0 ? static_cast<double>(records) / static_cast<double>(commits) : 0.0,
                  static_cast<double>(status_kb("VmRSS")) / 1024.0,
                  static_cast<double>(status_kb("VmHWM")) / 1024.0);
      std::fflush(stdout);
      last = now;
    }
    const double produce_s = std::chrono::duration<double>(Clock::now() - start).count();

    const auto flush_start = Clock::now();
    bool flushed = true;
    if (per_record) {
      while (done_single.load() < produced && Clock::now() - flush_start < std::chrono::seconds(600)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      flushed = done_single.load() >= produced;
    } else {
      flushed = runtime.block_on(writer.flush(std::chrono::seconds(60)));
    }
    const double flush_s = std::chrono::duration<double>(Clock::now() - flush_start).count();

    // The transactions' primary table.
    if (auto txn = db.store().begin_read()) {
      if (auto count = txn->count("2_1_req_id")) rows = static_cast<long>(*count);
    }
    const auto total = writer.stats();
    std::printf("handed %ld records in %.1f s; flush after the load took %.2f s (%s)\n", produced, produce_s,
                flush_s, flushed ? "complete" : "INCOMPLETE");
    if (!per_record) {
      std::printf(
          "writer: %llu commits, %llu records, %.1f records/commit on average, largest commit %zu, "
          "%.0f commits/s, %llu failed commits\n",
          static_cast<unsigned long long>(total.commits), static_cast<unsigned long long>(total.records),
          total.commits ? static_cast<double>(total.records) / static_cast<double>(total.commits) : 0.0,
          total.largest_commit, static_cast<double>(total.commits) / produce_s,
          static_cast<unsigned long long>(total.failed_commits));
    }
    std::printf("rows in the file: %ld of %ld handed over (%s); peak RSS %.1f MB\n", rows, produced,
                rows == produced ? "all committed" : "MISSING ROWS",
                static_cast<double>(status_kb("VmHWM")) / 1024.0);
    status = rows == produced ? 0 : 1;
    runtime.stop();
    zurera::platform::runtime::join_blocking_pools();
  }
  std::filesystem::remove_all(dir);
  return status;
}
