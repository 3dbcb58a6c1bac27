// Store jobs awaited from coroutines: they run on the blocking pool, commit
// or roll back as their result says, and turn exceptions into errors.
#include "platform/store/async_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::platform::store {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTable = "9_1_id";

// The coroutines run on one thread, runtime_, and the jobs on a pool of two, so a test can tell by
// its thread id where a piece of code ran.
class AsyncStoreTest : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while no coroutine is queued; without it the
  // runtime thread could end before a test spawns its first one.
  AsyncStoreTest() : pool_(2), work_(asio::make_work_guard(io_)) {
    runtime_ = std::thread([this] { io_.run(); });
    auto store = Store::open(dir_ / "store.db");
    EXPECT_TRUE(store) << store.error();
    store_.emplace(std::move(*store), pool_.get_executor());
  }
  ~AsyncStoreTest() override {
    // Dropping the guard lets io_.run() return once its coroutines are done, and only then can the
    // join succeed. The members go in reverse order afterwards, so the store is destroyed before
    // its pool and its directory.
    work_.reset();
    runtime_.join();
    pool_.join();
  }

  // Runs a coroutine on the runtime thread and waits (bounded) for its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }

  AsyncStore& store() { return *store_; }

  zurera::test::TempDir dir_;
  asio::io_context io_;
  asio::thread_pool pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runtime_;
  std::optional<AsyncStore> store_;
};

TEST_F(AsyncStoreTest, WriteThenReadRunOnThePool) {
  auto runtime_id = runtime_.get_id();
  auto written = run(store().write([&](WriteTxn& txn) -> Result<std::thread::id> {
    if (auto r = txn.ensure_table(kTable); !r) return std::unexpected(r.error());
    if (auto r = txn.put(kTable, as_bytes("s1"), as_bytes("chat")); !r) return std::unexpected(r.error());
    // The job hands back the id of the thread it ran on, to be compared with the runtime thread's.
    return std::this_thread::get_id();
  }));
  ASSERT_TRUE(written) << written.error();
  EXPECT_NE(*written, runtime_id);

  auto value = run(store().read([](ReadTxn& txn) { return txn.get(kTable, as_bytes("s1")); }));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, std::optional(to_bytes("chat")));
}

// Both jobs put an entry before they fail, so the empty table at the end shows a rollback and not
// merely an error. The table is committed first, in a job of its own, or the count would have
// nothing to read.
TEST_F(AsyncStoreTest, FailedOrThrowingJobRollsBack) {
  ASSERT_TRUE(run(store().write([](WriteTxn& txn) { return txn.ensure_table(kTable); })));

  auto failed = run(store().write([](WriteTxn& txn) -> Result<void> {
    (void)txn.put(kTable, as_bytes("a"), as_bytes("1"));
    return fail("validation failed");
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "validation failed");

  auto thrown = run(store().write([](WriteTxn& txn) -> Result<void> {
    (void)txn.put(kTable, as_bytes("b"), as_bytes("1"));
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(thrown);
  // The exception arrives as the job's error, with its text after a fixed prefix; future.get()
  // does not throw it.
  EXPECT_EQ(thrown.error(), "store job failed: boom");

  auto count = run(store().read([](ReadTxn& txn) { return txn.count(kTable); }));
  EXPECT_EQ(count, 0u);
}

TEST_F(AsyncStoreTest, ConcurrentIncrementsLoseNothing) {
  ASSERT_TRUE(run(store().write([](WriteTxn& txn) { return txn.ensure_table(kTable); })));
  constexpr int kJobs = 40;
  std::vector<std::future<Result<void>>> futures;
  for (int i = 0; i < kJobs; ++i) {
    // All 40 jobs are spawned before any is waited for, so they compete for the writer. The first
    // finds no value and starts from a single zero byte; two jobs that read the same number would
    // leave the total below 40, which still fits in that byte.
    futures.push_back(asio::co_spawn(io_, store().write([](WriteTxn& txn) -> Result<void> {
      auto current = txn.get(kTable, as_bytes("n"));
      if (!current) return std::unexpected(current.error());
      Bytes next = current->value_or(Bytes{0});
      ++next[0];
      return txn.put(kTable, as_bytes("n"), next);
    }),
                                     asio::use_future));
  }
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(future.get());
  }
  auto value = run(store().read([](ReadTxn& txn) { return txn.get(kTable, as_bytes("n")); }));
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((**value)[0], kJobs);
}

TEST(AsyncStoreOwnPool, RunsJobsOnItsOwnThreads) {
  zurera::test::TempDir dir;
  auto opened = Store::open(dir / "store.db");
  ASSERT_TRUE(opened);
  asio::io_context io;
  AsyncStore store(std::move(*opened), 1);
  auto future = asio::co_spawn(
      io, store.run([](const Store&) -> Result<std::thread::id> { return std::this_thread::get_id(); }),
      asio::use_future);
  // There is no work guard here, so run() drives the coroutine on the test's own thread and
  // returns when it has finished. A different id from the job therefore means a thread of the
  // store's.
  io.run();
  auto id = future.get();
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
}

}  // namespace
}  // namespace zurera::platform::store
