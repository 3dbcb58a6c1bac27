// Stoppable tasks on a real runtime: a stop ends a task that waits on a long
// timer, quietly and however often it is asked; a task's own end and failure
// are kept; a task set ends its tasks latest first and names the ones that
// would not end; scoped tasks end with their owner.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tasks/scoped_tasks.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "platform/tasks/task_set.hpp"

namespace zurera::platform::tasks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: a stop that works ends a task in microseconds; one that does not never does.
constexpr auto kEndBound = 20s;

// What the tasks below leave behind: how many loop turns they made, and the
// order in which their frames went.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> ended;
  int turns = 0;

  void turn() {
    std::lock_guard lock(mutex);
    ++turns;
  }
  void end(const std::string& name) {
    std::lock_guard lock(mutex);
    ended.push_back(name);
  }
  std::vector<std::string> ends() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

// Records its end when the task's frame goes, whichever way the task ends.
struct EndMark {
  std::shared_ptr<Trace> trace;
  std::string name;
  ~EndMark() { trace->end(name); }
};

// A long-running task as the peer's monitors are: work, then a long sleep, for ever.
asio::awaitable<void> sleepy_loop(std::shared_ptr<Trace> trace, std::string name) {
  EndMark mark{trace, std::move(name)};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    trace->turn();
    timer.expires_after(1h);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A task that will not be stopped: it turns the cancellation into a value,
// stops checking for it and goes on.
asio::awaitable<void> stubborn_loop(std::shared_ptr<Trace> trace) {
  EndMark mark{trace, "stubborn"};
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> ends_by_itself(std::shared_ptr<Trace> trace) {
  EndMark mark{trace, "short"};
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> fails(std::string text) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error(text);
}

TEST(StoppableTask, AStopEndsALongSleepQuietlyAndMayBeAskedAgain) {
  testing::internal::CaptureStderr();
  auto trace = std::make_shared<Trace>();
  {
    runtime::Runtime rt(2);
    auto handle = spawn_stoppable(rt.executor(), "sleepy", sleepy_loop(trace, "sleepy"));
    EXPECT_FALSE(handle.stop_requested());
    EXPECT_FALSE(handle.finished());

    EXPECT_TRUE(rt.block_on(handle.stop(kEndBound)));
    EXPECT_TRUE(handle.stop_requested());
    EXPECT_TRUE(handle.finished());
    EXPECT_EQ(trace->ends(), std::vector<std::string>{"sleepy"});

    // Asking again, in either form, changes nothing and does not wait.
    handle.request_stop();
    EXPECT_TRUE(rt.block_on(handle.stop(kEndBound)));
    rt.block_on(handle.wait());
    EXPECT_EQ(trace->ends(), std::vector<std::string>{"sleepy"});
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StoppableTask, AStopAskedBeforeTheTaskRunsStillEndsIt) {
  auto trace = std::make_shared<Trace>();
  runtime::Runtime rt(1);
  // The one runtime thread is held until the stop has been asked.
  std::promise<void> asked;
  asio::post(rt.context(), [future = asked.get_future().share()] { future.wait(); });
  auto handle = spawn_stoppable(rt.executor(), "sleepy", sleepy_loop(trace, "sleepy"));
  handle.request_stop();
  asked.set_value();
  rt.block_on(handle.wait());
  EXPECT_EQ(trace->ends(), std::vector<std::string>{"sleepy"});
  EXPECT_LE(trace->turns, 1);
}

TEST(StoppableTask, ATasksOwnEndAndFailureAreKept) {
  testing::internal::CaptureStderr();
  auto trace = std::make_shared<Trace>();
  {
    runtime::Runtime rt(1);
    auto done = spawn_stoppable(rt.executor(), "short", ends_by_itself(trace));
    rt.block_on(done.wait());
    EXPECT_TRUE(done.finished());
    EXPECT_FALSE(done.stop_requested());
    EXPECT_TRUE(rt.block_on(done.stop(kEndBound)));

    auto failed = spawn_stoppable(rt.executor(), "doomed", fails("out of cheese"));
    rt.block_on(failed.wait());
    EXPECT_TRUE(failed.finished());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(trace->ends(), std::vector<std::string>{"short"});
  EXPECT_NE(err.find("task 'doomed' failed: out of cheese"), std::string::npos) << err;
  EXPECT_EQ(err.find("short"), std::string::npos) << err;
}

std::vector<std::string> names(const std::vector<TaskHandle>& handles) {
  std::vector<std::string> result;
  for (const auto& handle : handles) result.push_back(handle.name());
  return result;
}

TEST(TaskSet, EndsTheLatestFirstAndNamesTheOnesThatWouldNotEnd) {
  testing::internal::CaptureStderr();
  auto trace = std::make_shared<Trace>();
  {
    runtime::Runtime rt(2);
    TaskSet set;
    for (const std::string name : {"first", "second", "third"}) {
      set.add(spawn_stoppable(rt.executor(), name, sleepy_loop(trace, name)));
    }
    EXPECT_EQ(names(rt.block_on(set.stop_all(kEndBound))), std::vector<std::string>{});
    EXPECT_EQ(trace->ends(), (std::vector<std::string>{"third", "second", "first"}));

    // Added after the stop: asked at once, and the next stop_all waits for it.
    auto late = spawn_stoppable(rt.executor(), "late", sleepy_loop(trace, "late"));
    set.add(late);
    EXPECT_TRUE(late.stop_requested());
    EXPECT_EQ(names(rt.block_on(set.stop_all(kEndBound))), std::vector<std::string>{});
    EXPECT_TRUE(late.finished());

    set.add(spawn_stoppable(rt.executor(), "stubborn", stubborn_loop(trace)));
    set.add(spawn_stoppable(rt.executor(), "last", sleepy_loop(trace, "last")));
    EXPECT_EQ(names(rt.block_on(set.stop_all(50ms))), std::vector<std::string>{"stubborn"});
    EXPECT_EQ(trace->ends().back(), "last");
  }
  // The stubborn one went with the runtime; nobody reported a failure.
  EXPECT_EQ(trace->ends().back(), "stubborn");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ScopedTasks, TheTasksStillRunningEndWithTheirOwner) {
  auto trace = std::make_shared<Trace>();
  runtime::Runtime rt(2);
  auto sleepy = spawn_stoppable(rt.executor(), "sleepy", sleepy_loop(trace, "sleepy"));
  {
    ScopedTasks owned;
    owned.add(spawn_stoppable(rt.executor(), "short", ends_by_itself(trace)));
    rt.block_on(owned.wait_all());
    EXPECT_EQ(owned.running(), 0u);
    owned.add(sleepy);
    EXPECT_EQ(owned.running(), 1u);
    // A move hands the tasks on; the one moved from stops nothing.
    ScopedTasks heir = std::move(owned);
    EXPECT_FALSE(sleepy.stop_requested());
  }
  rt.block_on(sleepy.wait());
  EXPECT_EQ(trace->ends(), (std::vector<std::string>{"short", "sleepy"}));
}

}  // namespace
}  // namespace zurera::platform::tasks
