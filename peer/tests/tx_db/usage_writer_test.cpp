// The usage writer: group commit of "local" records and of the records of
// requests with other peers, its bounded queue, its retries while the store
// fails, its last commit when it closes, and what a kill -9 leaves.
#include "tx_db/usage_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "peer/tests/support/eventually.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "tx_db/clock.hpp"
#include "tx_db/transactions.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Quick retries, so that a test sees several tries of one failure burst.
constexpr UsageWriterLimits kQuickRetries{
    .capacity = kUsageQueueCapacity, .first_retry = 5ms, .longest_retry = 20ms};
constexpr auto kBound = 10s;

LocalUsageRecord record(int i) {
  return LocalUsageRecord{"local-" + std::to_string(i), "me", "llama", {1, 2, 3}, 1700000000u + i};
}

// Polls until `done` holds, at most kBound.
bool eventually(const std::function<bool()>& done) {
  return test::eventually(done, kBound, 2ms);
}

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class UsageWriterTest : public test::TxDbTest {
 protected:
  std::vector<PeerTransaction> stored() {
    auto txn = db().store().begin_read();
    auto all = tx_db::load_all_transactions(*txn);
    EXPECT_TRUE(all) << all.error();
    return all ? *all : std::vector<PeerTransaction>();
  }
  std::set<std::string> stored_ids() {
    std::set<std::string> ids;
    for (const auto& row : stored()) ids.insert(row.req_id);
    return ids;
  }

  // Every write of a transaction fails (one of its index tables is gone)
  // until repair() puts the table back.
  void break_store() { exec("DROP TABLE \"2_1_status\""); }
  void repair() {
    auto store = platform::store::Store::open(db_path());
    ASSERT_TRUE(store) << store.error();
    auto txn = store->begin_write();
    ASSERT_TRUE(txn) << txn.error();
    ASSERT_TRUE(txn->ensure_table("2_1_status", platform::store::TableKind::multimap));
    ASSERT_TRUE(txn->commit());
  }
  void exec(const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }

  bool flush(UsageWriter& writer) { return wait(writer.flush(kBound)); }
};

// Many producers at once, while a commit is held up: every record lands once,
// with the same row a single awaited write would store, and the records that
// queued behind the held-up commit go in one more commit (as long as they fit
// in the time a commit may take: here, plenty).
TEST_F(UsageWriterTest, RecordsQueuedDuringACommitLandTogetherEachOnce) {
  UsageWriter writer(db().store(), UsageWriterLimits{.commit_slice = 60s});
  constexpr int kProducers = 8;
  constexpr int kEach = 250;
  {
    auto held = db().store().begin_write();  // the writer's first commit waits for this
    ASSERT_TRUE(held);
    std::vector<std::future<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
      auto produce = [&writer, p]() -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          writer.push(record(p * kEach + i), kBound);
          co_await asio::post(asio::use_awaitable);  // let the others in between
        }
      };
      producers.push_back(asio::co_spawn(runtime_.executor(), produce, asio::use_future));
    }
    for (auto& producer : producers) ASSERT_EQ(producer.wait_for(kBound), std::future_status::ready);
  }
  ASSERT_TRUE(flush(writer));

  const auto rows = stored();
  ASSERT_EQ(rows.size(), std::size_t{kProducers * kEach});
  ASSERT_EQ(stored_ids().size(), rows.size());
  auto single = wait(tx_db_record_local_inference(db(), "local-single", "me", "llama", 1, 2, 3));
  ASSERT_TRUE(single) << single.error();
  auto txn = db().store().begin_read();
  auto expected = *tx_db::get_transaction(*txn, "local-single");
  auto got = *tx_db::get_transaction(*txn, "local-7");
  expected.req_id = got.req_id;
  expected.reported_at_unix = expected.settled_at_unix = 1700000007u;
  EXPECT_EQ(got, expected);

  const auto stats = writer.stats();
  EXPECT_EQ(stats.records, std::uint64_t{kProducers * kEach});
  EXPECT_LE(stats.commits, 2u);
  EXPECT_EQ(stats.failed_commits, 0u);
}

// A backlog (a burst after a stall, a busy machine) is written in commits
// bounded in time, oldest records first, as a reader of the file sees it:
// never the whole queue in one commit of seconds, during which every answered
// request would be lost to a kill -9.
TEST_F(UsageWriterTest, ABacklogLandsInCommitsBoundedInTime) {
  UsageWriter writer(db().store(), UsageWriterLimits{.commit_slice = 5ms});
  constexpr int kBacklog = 100'000;  // three times the queue: the rest waits for room
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(reader, 5000);
  auto rows = [&] {
    sqlite3_stmt* count = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(reader, R"(SELECT count(*) FROM "2_1_req_id")", -1, &count, nullptr),
              SQLITE_OK);
    const long n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    return n;
  };
  {
    auto held = db().store().begin_write();  // the backlog forms while the store is held
    ASSERT_TRUE(held);
    for (int i = 0; i < kBacklog; ++i) writer.push(record(i), 10min);  // none is dropped
  }
  // Waits as long as rows keep arriving (a sanitizer build writes slowly),
  // and gives up once none came for the bound.
  std::vector<long> seen = {0};
  for (auto quiet_until = std::chrono::steady_clock::now() + kBound; seen.back() != kBacklog;) {
    const long now = rows();
    if (now != seen.back()) {
      seen.push_back(now);
      quiet_until = std::chrono::steady_clock::now() + kBound;
    } else {
      ASSERT_LT(std::chrono::steady_clock::now(), quiet_until)
          << "no row for " << kBound.count() << " s; rows seen: " << seen.back();
      std::this_thread::sleep_for(2ms);
    }
  }
  sqlite3_close(reader);
  // The writer's own count: the reader, held up on a busy machine, may look
  // only after several commits.
  EXPECT_LE(writer.stats().largest_commit, 8192u) << seen.size() - 1 << " steps seen";
  EXPECT_EQ(writer.stats().failed_commits, 0u);
}

// A failing store: the records stay with the writer and land once it works
// again; each burst of failures is one line, however many tries it took.
TEST_F(UsageWriterTest, FailedCommitsKeepTheRecordsAndSayItOncePerBurst) {
  UsageWriter writer(db().store(), kQuickRetries);
  testing::internal::CaptureStderr();
  int next = 0;
  for (int burst = 1; burst <= 2; ++burst) {
    break_store();
    const auto failed_before = writer.stats().failed_commits;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.try_push(record(next++)));
    ASSERT_TRUE(eventually([&] { return writer.stats().failed_commits >= failed_before + 3; }));
    EXPECT_FALSE(wait(writer.flush(1ms)));  // nothing of the burst is in yet
    repair();
    ASSERT_TRUE(flush(writer));
    EXPECT_EQ(stored_ids().size(), std::size_t(next)) << "burst " << burst;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 2u) << err;
  EXPECT_TRUE(err.starts_with("tx_db local inference record error: ")) << err;
  EXPECT_NE(err.find("2_1_status"), std::string::npos) << err;
}

// A full queue: a record waits for room instead of being dropped, and only
// one whose wait runs out is given up, named on stderr.
TEST_F(UsageWriterTest, AFullQueueMakesARecordWaitForRoom) {
  UsageWriter writer(db().store(),
                     UsageWriterLimits{.capacity = 4, .first_retry = 5ms, .longest_retry = 20ms});
  break_store();
  testing::internal::CaptureStderr();
  // The first record is the batch the writer keeps trying; four more fill the queue.
  ASSERT_TRUE(writer.try_push(record(0)));
  ASSERT_TRUE(eventually([&] { return writer.stats().failed_commits >= 1; }));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(writer.try_push(record(i)));
  EXPECT_FALSE(writer.try_push(record(5)));

  for (int i = 5; i < 10; ++i) writer.push(record(i), kBound);
  writer.push(record(1000), 1ms);
  ASSERT_TRUE(eventually([&] { return writer.stats().given_up == 1; }));
  const auto failed = writer.stats().failed_commits;
  ASSERT_TRUE(eventually([&] { return writer.stats().failed_commits >= failed + 2; }));
  EXPECT_EQ(writer.stats().waiting, 5u);  // still waiting, none dropped
  EXPECT_EQ(writer.stats().given_up, 1u);

  repair();
  ASSERT_TRUE(flush(writer));
  std::set<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.insert("local-" + std::to_string(i));
  EXPECT_EQ(stored_ids(), expected);

  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("usage queue full, not recorded: local-1000 (model llama, tokens 1/2/3"),
            std::string::npos)
      << err;
}

// A disk with little room, made real for this process: no file write reaches
// past `bytes` (RLIMIT_FSIZE; the signal such a write raises is ignored, so
// it fails with EFBIG as a full disk fails with ENOSPC). Lifted at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void set(rlim_t bytes) {
    const rlimit limit{bytes, old_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

// The disk fills under a large batch, then less room comes back than the batch
// needs: the writer commits in smaller batches what fits (it used to retry
// the whole batch and never commit again) and the rest once there is room.
TEST_F(UsageWriterTest, ADiskWithLittleRoomTakesWhatFitsAndTheRestLater) {
  constexpr int kRecords = 4000;
  exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the log starts empty: its room is the limit
  UsageWriter writer(db().store(), kQuickRetries);
  {
    FileSizeLimit limit(0);  // no room at all
    // One record is the batch the writer keeps trying; the rest queue behind
    // it and are the next batch, far larger than the room that comes back.
    ASSERT_TRUE(writer.try_push(record(0)));
    ASSERT_TRUE(eventually([&] { return writer.stats().failed_commits >= 2; }));
    for (int i = 1; i < kRecords; ++i) ASSERT_TRUE(writer.try_push(record(i)));
    ASSERT_TRUE(eventually([&] { return writer.stats().failed_commits >= 4; }));
    EXPECT_EQ(writer.stats().records, 0u);

    limit.set(256 * 1024);
    ASSERT_TRUE(eventually([&] { return writer.stats().records > 1; }))
        << "nothing of the large batch was kept";
    // What fits is in; then the room is gone again and the rest waits.
    const auto failed = writer.stats().failed_commits;
    ASSERT_TRUE(eventually([&] { return writer.stats().failed_commits >= failed + 3; }));
    EXPECT_LT(writer.stats().records, std::uint64_t{kRecords})
        << "the room held everything: the test proves nothing";
    EXPECT_FALSE(wait(writer.flush(20ms)));
  }
  ASSERT_TRUE(flush(writer));
  EXPECT_EQ(stored_ids().size(), std::size_t{kRecords});
  EXPECT_EQ(writer.stats().records, std::uint64_t{kRecords});
  EXPECT_EQ(writer.stats().given_up, 0u);
}

// Closing the writer commits what is still queued or waiting; what the store
// refuses even then is named on stderr, record by record.
TEST_F(UsageWriterTest, ClosingCommitsWhatIsQueued) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken store" : "working store");
    if (broken) break_store();
    testing::internal::CaptureStderr();
    // Some of the records wait for room when the close comes.
    auto writer = std::make_unique<UsageWriter>(
        db().store(), UsageWriterLimits{.capacity = 2, .first_retry = 5ms, .longest_retry = 20ms});
    const int first = broken ? 100 : 0;
    {
      auto held = db().store().begin_write();  // nothing commits before the close
      ASSERT_TRUE(held);
      for (int i = first; i < first + 5; ++i) writer->push(record(i), kBound);
      std::thread close([&writer] { writer.reset(); });
      held = std::unexpected(std::string("released"));
      close.join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (!broken) {
      EXPECT_EQ(stored_ids(), (std::set<std::string>{"local-0", "local-1", "local-2", "local-3", "local-4"}));
      EXPECT_EQ(err, "");
    } else {
      repair();
      EXPECT_EQ(stored_ids().count("local-100"), 0u);
      for (const char* id : {"local-100", "local-101", "local-102", "local-103", "local-104"}) {
        EXPECT_NE(err.find(std::string("not recorded at close: ") + id), std::string::npos) << err;
      }
    }
  }
}

// Records handed over without a request id, from several peers and models,
// some of them waiting for room: each is stored with its own peer and model
// and a fresh "local-" id of a time-ordered v7 UUID, and a peer or model seen once,
// long settled, is no burden to the next records.
TEST_F(UsageWriterTest, RecordsWithoutAnIdGetAFreshOneAndKeepTheirPeerAndModel) {
  UsageWriter writer(db().store(),
                     UsageWriterLimits{.capacity = 4, .first_retry = 5ms, .longest_retry = 20ms});
  const std::pair<const char*, const char*> sources[] = {{"p1", "m1"}, {"p2", "m1"}, {"p1", "m2"}};
  auto push_round = [&](std::uint32_t first) {
    for (std::uint32_t i = first; i < first + 12; ++i) {
      const auto& [peer, model] = sources[i % 3];
      writer.push(LocalUsageRecord{"", peer, model, {i, 0, i}, 1700000000u + i}, kBound);
    }
  };
  {
    auto held = db().store().begin_write();  // the first records wait for room behind a held-up commit
    ASSERT_TRUE(held);
    push_round(0);
  }
  ASSERT_TRUE(flush(writer));
  push_round(12);
  ASSERT_TRUE(flush(writer));

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 24u);
  std::set<std::string> ids;
  std::uint32_t handed = 0;
  for (const auto& row : rows) {
    ids.insert(row.req_id);
    ASSERT_EQ(row.req_id.size(), 42u) << row.req_id;
    EXPECT_TRUE(row.req_id.starts_with("local-")) << row.req_id;
    EXPECT_EQ(row.req_id[6 + 14], '7') << row.req_id;
    // Rows come in id order: the ids rise in the order the records were handed over.
    EXPECT_EQ(row.prompt_tokens, handed++) << row.req_id;
    const auto& [peer, model] = sources[row.prompt_tokens % 3];
    EXPECT_EQ(row.consumer_peer_id, peer);
    EXPECT_EQ(row.provider_peer_id, peer);
    EXPECT_EQ(row.model, model);
    EXPECT_EQ(row.reported_at_unix, 1700000000u + row.prompt_tokens);
  }
  EXPECT_EQ(ids.size(), 24u);
}

// The records of requests with other peers, handed over while a commit is
// held up: every recording call answers at once, without waiting for the
// store, and the records land together in one commit beside the "local"
// ones, each row as its own write would store it (a swarm record replaced
// whole, a usage report merged into the record already there).
TEST_F(UsageWriterTest, RemoteRecordsLandInTheGroupCommitAsTheirOwnWritesWould) {
  UsageWriter& writer = db().usage_writer();
  PeerTransaction settled;
  settled.req_id = "dc-settled";
  settled.status = "settled";
  settled.settled_at_unix = 1700000000u;
  settled.consumer_peer_id = "me";
  settled.provider_peer_id = "them";
  {
    auto txn = db().store().begin_write();
    ASSERT_TRUE(tx_db::upsert_transaction(*txn, settled));
    ASSERT_TRUE(txn->commit());
  }
  constexpr int kEach = 40;
  const auto before = tx_db::unix_now();
  const auto commits_before = writer.stats().commits;
  const auto records_before = writer.stats().records;
  std::vector<std::future<Result<void>>> awaited;
  {
    auto held = db().store().begin_write();  // the writer's next commit waits for this
    ASSERT_TRUE(held);
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::to_string(i);
      awaited.push_back(
          asio::co_spawn(runtime_.executor(),
                         tx_db_record_provider_transaction(db(), "p2p_" + n, i % 2 ? "consumer" : "provider",
                                                           "me", "peer-" + n, "m", 1, 2, 3),
                         asio::use_future));
      awaited.push_back(
          asio::co_spawn(runtime_.executor(),
                         tx_db_record_usage_report(db(), "dc-" + n, "consumer", "me", "them", "m", 4, 5, 9),
                         asio::use_future));
      writer.push(record(i), kBound);
    }
    awaited.push_back(
        asio::co_spawn(runtime_.executor(),
                       tx_db_record_usage_report(db(), "dc-settled", "consumer", "me", "them", "m", 7, 7, 14),
                       asio::use_future));
    for (auto& one : awaited) {
      ASSERT_EQ(one.wait_for(kBound), std::future_status::ready);  // while the store is held
      const auto done = one.get();
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(stored().size(), 1u);  // nothing is in yet
  }
  ASSERT_TRUE(flush(writer));
  EXPECT_EQ(writer.stats().records - records_before, std::uint64_t{3 * kEach + 1});
  EXPECT_LE(writer.stats().commits - commits_before, 2u);
  EXPECT_EQ(stored().size(), std::size_t{3 * kEach + 1});

  auto txn = db().store().begin_read();
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    auto swarm = tx_db::get_transaction(*txn, "p2p_" + n);
    ASSERT_TRUE(swarm) << n;
    EXPECT_GE(swarm->reported_at_unix, before);
    EXPECT_EQ(*swarm, tx_db::swarm_transaction_record(swarm->reported_at_unix, "p2p_" + n,
                                                      i % 2 ? "consumer" : "provider", "me", "peer-" + n, "m",
                                                      1, 2, 3));
    auto peer = tx_db::get_record<PeerRecord>(*txn, tx_db::key_of("peer-" + n));
    ASSERT_TRUE(peer && *peer) << n;
    auto report = tx_db::get_transaction(*txn, "dc-" + n);
    ASSERT_TRUE(report) << n;
    EXPECT_EQ(report->status, "pending");
    EXPECT_EQ(report->consumer_peer_id, "me");
    EXPECT_EQ(report->provider_peer_id, "them");
    EXPECT_EQ(report->total_tokens, 9u);
  }
  // The lobby's verdict stays; the reported counts come in.
  auto merged = tx_db::get_transaction(*txn, "dc-settled");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->status, "settled");
  EXPECT_EQ(merged->settled_at_unix, 1700000000u);
  EXPECT_EQ(merged->total_tokens, 14u);
}

// The other side of the kill -9 test below: a process that records swarm
// records and usage reports from several tasks at once and prints each one
// whose recording was answered; now and then it flushes the usage writer and
// prints how many of the answered ones were handed over before that flush.
// Runs until it is killed, and only when the test below starts it.
constexpr const char* kKillDbEnv = "ZURERA_TEST_USAGE_KILL_DB";
constexpr int kAnsweredBeforeKill = 300;

TEST(UsageWriterKillChild, RecordsUntilKilled) {
  const char* path = std::getenv(kKillDbEnv);
  if (path == nullptr) GTEST_SKIP() << "started by RemoteRecordsAnsweredBeforeAKillNineAreAllKept";
  auto db = open_tx_db_at(path);
  ASSERT_TRUE(db) << db.error();
  platform::runtime::Runtime runtime(2);
  std::mutex out;
  int answered = 0;
  auto producer = [&](int p) -> asio::awaitable<void> {
    const auto end = std::chrono::steady_clock::now() + 60s;  // killed long before
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
      const bool swarm = i % 2 == 0;
      Result<void> done;
      if (swarm) {
        done = co_await tx_db_record_provider_transaction(*db, "p2p_" + id, "provider", "me", "peer-" + id,
                                                          "m", 1, 2, 3);
      } else {
        done = co_await tx_db_record_usage_report(*db, "dc-" + id, "consumer", "me", "them", "m", 4, 5, 9);
      }
      if (!done) continue;
      // The recording answers at once; a request takes a while.
      asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
      co_await pause.async_wait(asio::use_awaitable);
      std::lock_guard lock(out);
      std::printf("answered %s\n", (swarm ? "p2p_" + id : "dc-" + id).c_str());
      if (++answered == kAnsweredBeforeKill) std::printf("answered enough\n");
      std::fflush(stdout);
    }
  };
  auto flusher = [&]() -> asio::awaitable<void> {
    const auto end = std::chrono::steady_clock::now() + 60s;
    int printed = 0;
    while (std::chrono::steady_clock::now() < end) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
      int before = 0;
      {
        std::lock_guard lock(out);
        before = answered;
      }
      const bool flushed = co_await db->usage_writer().flush(10s);
      if (!flushed || before == printed) continue;
      printed = before;
      std::lock_guard lock(out);
      std::printf("committed %d\n", before);
      std::fflush(stdout);
    }
  };
  std::vector<std::future<void>> producers;
  for (int p = 0; p < 8; ++p)
    producers.push_back(asio::co_spawn(runtime.executor(), producer(p), asio::use_future));
  producers.push_back(asio::co_spawn(runtime.executor(), flusher(), asio::use_future));
  for (auto& one : producers) one.wait();
}

// A real second process records through its usage writer and is killed with
// SIGKILL mid-stream: the file is sound, every row in it is whole, and every
// record answered before the writer's last completed flush is there. (What was
// answered after it and still queued may be lost: the group commit's window,
// as for the "local" records.)
TEST(UsageWriterKill, RemoteRecordsAnsweredBeforeAKillNineAreAllKept) {
  test::TempDir dir;
  const auto path = dir.path() / "killed.db";
  test::ChildProcess child(std::filesystem::read_symlink("/proc/self/exe"),
                           {"--gtest_filter=UsageWriterKillChild.RecordsUntilKilled"},
                           {std::string(kKillDbEnv) + "=" + path.string()});
  ASSERT_TRUE(child.wait_for_output("answered enough\n", 60s)) << child.out() << child.err();
  ASSERT_TRUE(child.wait_for_output("committed ", 60s)) << child.out() << child.err();
  child.signal(SIGKILL);
  ASSERT_EQ(child.wait(10s), 128 + SIGKILL);

  std::vector<std::string> answered;
  std::size_t committed = 0;
  std::istringstream lines(child.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("answered ") && line != "answered enough") answered.push_back(line.substr(9));
    if (line.starts_with("committed ")) committed = std::stoul(line.substr(10));
  }
  ASSERT_GE(answered.size(), std::size_t{kAnsweredBeforeKill});
  ASSERT_GT(committed, 0u);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::string integrity;
  sqlite3_exec(
      raw, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        return 0;
      },
      &integrity, nullptr);
  sqlite3_close(raw);
  EXPECT_EQ(integrity, "ok");

  auto db = open_tx_db_at(path.string());
  ASSERT_TRUE(db) << db.error();
  auto txn = db->store().begin_read();
  std::size_t lost = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const std::string& id = answered[i];
    auto row = tx_db::get_transaction(*txn, id);
    if (!row) {
      lost += i < committed ? 1 : 0;
      continue;
    }
    ++kept;
    EXPECT_EQ(row->status, id.starts_with("p2p_") ? "swarm" : "pending") << id;
    EXPECT_EQ(row->total_tokens, id.starts_with("p2p_") ? 3u : 9u) << id;
  }
  EXPECT_EQ(lost, 0u) << "of " << committed << " answered before the last flush";
  EXPECT_GE(kept, committed);
}

}  // namespace
}  // namespace zurera
