#pragma once
// Runs tasks side by side on the caller's executor and returns once every one
// has ended: a pass over k servers that may each hang waits as long as the
// slowest, not as long as all of them one after another. Each task keeps its
// own failures: an exception that escapes one ends that task alone and is
// dropped (a stop of the caller cancels every task, and each then ends so).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace zurera::platform::runtime {

inline boost::asio::awaitable<void> run_side_by_side(std::vector<boost::asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  using Spawned = decltype(boost::asio::co_spawn(executor, std::move(tasks.front()), boost::asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(tasks.size());
  for (auto& task : tasks)
    spawned.push_back(boost::asio::co_spawn(executor, std::move(task), boost::asio::deferred));
  (void)co_await boost::asio::experimental::make_parallel_group(std::move(spawned))
      .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
}

}  // namespace zurera::platform::runtime
