/*
 * Stops handles in batches, locking only to touch the list and flag, so add() can run while
 * stop_all waits.
 */
#include "platform/tasks/task_set.hpp"

namespace zurera::platform::tasks {

namespace asio = boost::asio;

void TaskSet::add(TaskHandle handle) {
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
    handles_.push_back(handle);
  }
  if (stopping) handle.request_stop();
}

asio::awaitable<std::vector<TaskHandle>> TaskSet::stop_all(std::chrono::milliseconds bound) {
  std::vector<TaskHandle> left_running;
  // Repeats until the list is empty, to catch tasks added during the waits. The bound is per task:
  // three stuck ones at 50 ms take about 150 ms.
  for (;;) {
    std::vector<TaskHandle> handles;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      handles.swap(handles_);
    }
    if (handles.empty()) break;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
      const bool ended = co_await it->stop(bound);
      if (!ended) left_running.push_back(*it);
    }
  }
  co_return left_running;
}

}  // namespace zurera::platform::tasks
