#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime/await_on.hpp"
#include "platform/runtime/blocking_pools.hpp"
#include "platform/runtime/run_blocking.hpp"
#include "platform/runtime/running_in.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> answer() {
  co_return 42;
}

asio::awaitable<void> throw_after_yield(std::string text) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error(text);
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_THROW(rt.block_on(throw_after_yield("boom")), std::runtime_error);
}

TEST(Runtime, RunsTasksOnEveryThread) {
  Runtime rt(3);
  ASSERT_EQ(rt.thread_count(), 3u);
  // Three tasks, one per loop, that each wait until all three are running at
  // once: only possible when every loop has a thread of its own.
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> arrived{0};
  std::promise<void> all;
  for (std::size_t i = 0; i < 3; ++i) {
    asio::post(rt.loop(i), [&] {
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      if (++arrived == 3) all.set_value();
      while (arrived.load() < 3) std::this_thread::yield();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  rt.stop();
  EXPECT_EQ(ids.size(), 3u);
}

TEST(Spawn, LogsAnEscapingExceptionWithTheTaskName) {
  testing::internal::CaptureStderr();
  {
    Runtime rt(1);
    std::promise<void> done;
    spawn(rt.executor(), "doomed task", throw_after_yield("out of cheese"));
    // A second task queued behind the first tells us the first has finished.
    spawn(rt.executor(), "marker", [](std::promise<void>& p) -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      p.set_value();
    }(done));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task 'doomed task' failed: out of cheese"), std::string::npos) << err;
  EXPECT_EQ(err.find("marker"), std::string::npos) << err;
}

TEST(Spawn, TaskWithAValueDropsIt) {
  Runtime rt(1);
  std::promise<void> done;
  spawn(rt.executor(), "value", answer());
  spawn(rt.context(), "marker", [](std::promise<void>& p) -> asio::awaitable<void> {
    p.set_value();
    co_return;
  }(done));
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, DestroysPendingTasksOnStop) {
  // A task parked on a long timer is destroyed with the runtime, not leaked
  // (the sanitizer build checks the frame is freed).
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watch = flag;
  {
    Runtime rt(1);
    spawn(rt.executor(), "sleeper", [](std::shared_ptr<int> keep) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      ++*keep;
    }(std::move(flag)));
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, EndsOnlyOnceTheBlockingJobsOfItsTasksHaveHandedBackTheirResults) {
  // The task waiting on the job goes with the runtime; the job, still running
  // when the runtime ends, posts its result to the task's loop afterwards,
  // which must still be there (the sanitizer build checks the memory).
  auto pool = make_blocking_pool(1);
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> watch = keep;
  std::promise<void> started;
  {
    Runtime rt(1);
    spawn(rt.executor(), "waits on a slow job",
          [](asio::any_io_executor pool, std::promise<void>& started,
             std::shared_ptr<int> keep) -> asio::awaitable<void> {
            auto job = [&started]() -> int {
              started.set_value();
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              return 1;
            };
            *keep += co_await run_blocking(pool, std::move(job));
          }(pool->get_executor(), started, std::move(keep)));
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  pool.reset();  // joins the pool: the job has ended
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, LoopsAreFoundFromTheirExecutorsAndTakenInTurn) {
  Runtime rt(3);
  std::set<Loop*> visited;
  for (int i = 0; i < 3; ++i) visited.insert(&rt.next_loop());
  EXPECT_EQ(visited.size(), 3u);

  asio::io_context plain;
  const asio::any_io_executor on_loop = rt.loop(1).get_executor();
  const asio::any_io_executor strand_on_loop = asio::make_strand(rt.loop(2));
  const asio::any_io_executor elsewhere = plain.get_executor();
  const asio::any_io_executor strand_elsewhere = asio::make_strand(plain);
  EXPECT_EQ(loop_of(on_loop), &rt.loop(1));
  EXPECT_EQ(loop_of(strand_on_loop), &rt.loop(2));
  EXPECT_EQ(loop_of(elsewhere), nullptr);
  EXPECT_TRUE(is_serial(on_loop));
  EXPECT_TRUE(is_serial(strand_on_loop));
  EXPECT_TRUE(is_serial(strand_elsewhere));
  EXPECT_FALSE(is_serial(elsewhere));
}

// Work set beside a loop lands on another loop of its runtime, never on the
// busy one; with nowhere else to go it stays where it was.
TEST(Runtime, BesideIsAnotherLoopOfTheSameRuntime) {
  Runtime rt(3);
  for (std::size_t busy = 0; busy < 3; ++busy) {
    std::set<Loop*> used;
    for (int i = 0; i < 6; ++i) {
      Loop* other = loop_of(beside(rt.loop(busy).get_executor()));
      ASSERT_NE(other, nullptr);
      EXPECT_NE(other, &rt.loop(busy));
      used.insert(other);
    }
    EXPECT_EQ(used.size(), 2u) << "the other loops are taken in turn";
    EXPECT_NE(loop_of(beside(asio::make_strand(rt.loop(busy)))), &rt.loop(busy));
  }
  Runtime single(1);
  const asio::any_io_executor only = single.loop(0).get_executor();
  EXPECT_EQ(beside(only), only);
  asio::io_context plain;
  EXPECT_EQ(beside(plain.get_executor()), asio::any_io_executor(plain.get_executor()));
}

// An owner check must tell the owning strand from the loop under it, and from
// another strand on the same loop.
TEST(Runtime, RunningInTellsTheCallersExecutorApart) {
  Runtime rt(2);
  const asio::any_io_executor loop = rt.loop(0).get_executor();
  const asio::any_io_executor owner = asio::make_strand(loop);
  const asio::any_io_executor sibling = asio::make_strand(loop);
  const asio::any_io_executor other_loop = rt.loop(1).get_executor();
  struct Seen {
    bool owner, sibling, loop, other_loop;
  };
  const auto look = [&] {
    return Seen{running_in(owner), running_in(sibling), running_in(loop), running_in(other_loop)};
  };
  const Seen in_owner = asio::post(owner, asio::use_future(look)).get();
  EXPECT_TRUE(in_owner.owner);
  EXPECT_FALSE(in_owner.sibling);
  EXPECT_TRUE(in_owner.loop);
  EXPECT_FALSE(in_owner.other_loop);
  const Seen on_loop = asio::post(loop, asio::use_future(look)).get();
  EXPECT_FALSE(on_loop.owner);
  EXPECT_TRUE(on_loop.loop);
  const Seen here = look();
  EXPECT_FALSE(here.owner || here.sibling || here.loop || here.other_loop);
  EXPECT_FALSE(running_in(asio::any_io_executor()));
}

// A task awaited on another executor, and the caller cancelled just as the
// task ends: the cancellation is posted to the task's executor, the task's
// end resumes the caller first, and the posted cancellation runs last (with
// Asio's own co_spawn hand-over it then read the caller's freed slot, which
// AddressSanitizer reports). Both loops are turned by hand, in that order.
TEST(AwaitOn, ACancellationThatComesAsTheTaskEndsTouchesNothingFreed) {
  asio::io_context caller_io;
  asio::io_context task_io;
  asio::cancellation_signal cancel;
  std::optional<int> got;
  const auto task = []() -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 7;
  };
  asio::co_spawn(
      caller_io, [&]() -> asio::awaitable<void> { got = co_await await_on(task_io.get_executor(), task()); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  caller_io.poll();    // the task is sent to its executor
  task_io.poll_one();  // it starts, and yields
  cancel.emit(asio::cancellation_type::terminal);
  caller_io.poll();    // the cancellation is passed on to the task's executor
  task_io.poll_one();  // the task ends
  caller_io.poll();    // the caller resumes with its result
  task_io.poll();      // the cancellation passed on comes last
  EXPECT_EQ(got, 7);
}

// The caller's cancellation reaches the task on its executor: a wait there ends.
TEST(AwaitOn, TheCallersCancellationEndsTheTasksWait) {
  asio::io_context caller_io;
  asio::io_context task_io;
  asio::steady_timer never(task_io, std::chrono::hours(1));
  asio::cancellation_signal cancel;
  std::string outcome;
  const auto task = [&]() -> asio::awaitable<int> {
    co_await never.async_wait(asio::use_awaitable);
    co_return 1;
  };
  asio::co_spawn(
      caller_io,
      [&]() -> asio::awaitable<void> {
        try {
          outcome = std::to_string(co_await await_on(task_io.get_executor(), task()));
        } catch (const boost::system::system_error& error) {
          outcome = error.code() == asio::error::operation_aborted ? "aborted" : error.what();
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  caller_io.poll();
  task_io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 4; ++i) {
    caller_io.poll();
    task_io.poll();
  }
  EXPECT_EQ(outcome, "aborted");
}

}  // namespace
}  // namespace zurera::platform::runtime
