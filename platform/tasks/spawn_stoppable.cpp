#include "platform/tasks/spawn_stoppable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "platform/runtime/spawn.hpp"

namespace zurera::platform::tasks {

namespace asio = boost::asio;

namespace {

// The task raced against the stop request; whichever ends first cancels the
// other, and both ends are awaited. When the request wins, the error the
// cancellation raised in the task is dropped; when the task wins, its own
// error (if any) escapes. (The `||` operator would not do: it waits for the
// other side when one fails.) The handle learns of the end except when the
// frame is destroyed unfinished with its executor (nothing may be posted then).
asio::awaitable<void> run_until_stopped(asio::awaitable<void> task, TaskHandle handle) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, task_error, stop_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::deferred),
          asio::co_spawn(executor, handle.wait_stop_request(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  handle.finish();
  if (order[0] == 0 && task_error) std::rethrow_exception(task_error);
}

}  // namespace

TaskHandle spawn_stoppable(const asio::any_io_executor& executor, std::string name,
                           asio::awaitable<void> task) {
  // A strand: the stop's cancellation is delivered on the task's own executor,
  // never beside a step of the task on another thread.
  const asio::any_io_executor strand = asio::make_strand(executor);
  TaskHandle handle(strand, name);
  runtime::spawn(strand, std::move(name), run_until_stopped(std::move(task), handle));
  return handle;
}

}  // namespace zurera::platform::tasks
