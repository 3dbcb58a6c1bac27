/*
 * Keeps task handles in one unlocked vector; stopping only raises each task's stop signal, so
 * waiting for the ends is a separate call.
 */
#include "platform/tasks/scoped_tasks.hpp"

#include <algorithm>

namespace zurera::platform::tasks {

void ScopedTasks::add(TaskHandle task) {
  std::erase_if(tasks_, [](const TaskHandle& kept) { return kept.finished(); });
  tasks_.push_back(std::move(task));
}

std::size_t ScopedTasks::running() const {
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const TaskHandle& kept) { return !kept.finished(); }));
}

void ScopedTasks::stop_all() {
  for (TaskHandle& kept : tasks_) kept.request_stop();
}

boost::asio::awaitable<void> ScopedTasks::wait_all() const {
  // A copy, because add() may erase or reallocate tasks_ while this is suspended.
  const std::vector<TaskHandle> now = tasks_;
  for (const TaskHandle& kept : now) co_await kept.wait();
}

}  // namespace zurera::platform::tasks
