#pragma once
// The long-running tasks of one run, ended together at its stop: the latest
// started first (a task started later may use one started before it), each
// asked to stop and then awaited for a bounded time before the next one.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/tasks/task_handle.hpp"

namespace zurera::platform::tasks {

class TaskSet {
 public:
  // Keeps the task to be ended by stop_all. A task added once stop_all has
  // begun is asked to stop at once, and stop_all awaits it too.
  void add(TaskHandle handle);

  // Ends every task: asks each to stop, the latest added first, and waits for
  // its end at most `bound`. Returns the handles of the tasks that had not ended
  // in time (they are left running). A second call ends what was added since.
  boost::asio::awaitable<std::vector<TaskHandle>> stop_all(std::chrono::milliseconds bound);

 private:
  // Held only to add or to take the list.
  std::mutex mutex_;
  std::vector<TaskHandle> handles_;
  bool stopping_ = false;
};

}  // namespace zurera::platform::tasks
