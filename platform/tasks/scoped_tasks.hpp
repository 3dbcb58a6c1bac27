#pragma once
// The short tasks an owner starts beside itself, which end with it: the
// handles are kept while their tasks run (an ended one is dropped as the next
// comes) and each task still running is asked to stop when the owner goes.
// Owned by one executor: not for use from several threads at once.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <vector>

#include "platform/tasks/task_handle.hpp"

namespace zurera::platform::tasks {

class ScopedTasks {
 public:
  ScopedTasks() = default;
  ScopedTasks(ScopedTasks&&) = default;
  ScopedTasks& operator=(ScopedTasks&&) = default;
  ScopedTasks(const ScopedTasks&) = delete;
  ScopedTasks& operator=(const ScopedTasks&) = delete;
  ~ScopedTasks() { stop_all(); }

  void add(TaskHandle task);
  // How many of the kept tasks still run.
  std::size_t running() const;
  // Asks every kept task to stop.
  void stop_all();
  // Completes once every task kept now has ended.
  boost::asio::awaitable<void> wait_all() const;

 private:
  std::vector<TaskHandle> tasks_;
};

}  // namespace zurera::platform::tasks
