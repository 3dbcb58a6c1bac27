#pragma once
// Starts a long-running task that can be stopped:
//
//   auto handle = tasks::spawn_stoppable(executor, "lobby monitor", run_lobby_monitor(...));
//   ...
//   co_await handle.stop(std::chrono::seconds(2));
//
// The task runs on a strand of its own. A stop cancels the operation it waits
// on (a timer, a channel, a request: Asio's per-operation cancellation); the
// cancellation ends the task at once, or at its next co_await when the pending
// operation cannot be cancelled. A task ended by a stop ends quietly; any other
// escaping exception is reported with the task's name, as runtime::spawn does.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/tasks/task_handle.hpp"

namespace zurera::platform::tasks {

TaskHandle spawn_stoppable(const boost::asio::any_io_executor& executor, std::string name,
                           boost::asio::awaitable<void> task);

}  // namespace zurera::platform::tasks
