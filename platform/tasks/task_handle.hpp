#pragma once
// The handle of a spawned task, shared by every copy: the stop asked of the
// task and the task's end. Both are one-way: once raised they stay raised, and
// raising one again changes nothing. Every member may be called from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace zurera::platform::tasks {

class TaskHandle {
 public:
  explicit TaskHandle(const boost::asio::any_io_executor& executor, std::string name = {});

  // The task's name, as its reports give it.
  const std::string& name() const { return name_; }

  // Called by the task when it ends (spawn_stoppable does it).
  void finish();
  bool finished() const;
  // Completes once the task has ended (at once when it already has).
  boost::asio::awaitable<void> wait() const;

  // Asks the task to stop. Harmless when asked before or after the task ended.
  void request_stop();
  bool stop_requested() const;
  // Completes once a stop has been asked (at once when it already has).
  boost::asio::awaitable<void> wait_stop_request() const;

  // Asks the task to stop, then waits for its end at most `bound`. True when
  // the task has ended.
  boost::asio::awaitable<bool> stop(std::chrono::milliseconds bound);

 private:
  // Nothing is ever sent on a signal: closing it is the event.
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::string name_;
  std::shared_ptr<Signal> ended_;
  std::shared_ptr<Signal> stop_;
};

}  // namespace zurera::platform::tasks
