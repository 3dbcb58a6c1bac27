/*
 * Builds two one-way events, the task's end and its stop request, from channels that carry no
 * messages. Closing a channel raises its event, is_open() reads it, and a receive, pending or
 * later, then completes with an error, which wakes the waiter.
 */
#include "platform/tasks/task_handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zurera::platform::tasks {

namespace asio = boost::asio;

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Holds the signal by value, so the wait does not need the handle to outlive it; as_tuple turns
// the close error into a value instead of an exception.
asio::awaitable<void> wait_closed(std::shared_ptr<Signal> signal) {
  // Completes with an error once the channel is closed (or the wait is cancelled).
  co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

TaskHandle::TaskHandle(const asio::any_io_executor& executor, std::string name)
    : name_(std::move(name)),
      ended_(std::make_shared<Signal>(executor, 1)),
      stop_(std::make_shared<Signal>(executor, 1)) {}

void TaskHandle::finish() {
  ended_->close();
}

bool TaskHandle::finished() const {
  return !ended_->is_open();
}

asio::awaitable<void> TaskHandle::wait() const {
  return wait_closed(ended_);
}

void TaskHandle::request_stop() {
  stop_->close();
}

bool TaskHandle::stop_requested() const {
  return !stop_->is_open();
}

asio::awaitable<void> TaskHandle::wait_stop_request() const {
  return wait_closed(stop_);
}

asio::awaitable<bool> TaskHandle::stop(std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  request_stop();
  if (finished()) co_return true;
  asio::steady_timer deadline(co_await asio::this_coro::executor, bound);
  auto ended = wait();
  auto expired = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto outcome = co_await (std::move(ended) || std::move(expired));
  // Index 0 means the end won the race; finished() catches an end that came just as the timer won.
  co_return outcome.index() == 0 || finished();
}

}  // namespace zurera::platform::tasks
