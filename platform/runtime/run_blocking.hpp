#pragma once
// Runs a blocking function on a blocking pool and resumes the awaiting
// coroutine on its own executor with the function's result.
//
//   auto found = co_await runtime::run_blocking(pool, [] { return scan_disk(); });
//
// The function must not throw: nothing here catches for it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace zurera::platform::runtime {

namespace detail {
// Keeps a job counted on its caller's loop until its result has been posted
// there (or the job is dropped unrun), so that the runtime's end waits for it.
class CountedOnLoop {
 public:
  explicit CountedOnLoop(Loop* loop) noexcept : loop_(loop) {
    if (loop_ != nullptr) loop_->blocking_job_started();
  }
  CountedOnLoop(CountedOnLoop&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
  CountedOnLoop& operator=(CountedOnLoop&&) = delete;
  ~CountedOnLoop() {
    if (loop_ != nullptr) loop_->blocking_job_done();
  }

 private:
  Loop* loop_;
};
}  // namespace detail

template <typename F>
auto run_blocking(boost::asio::any_io_executor pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Plain handlers rather than a coroutine on the pool: nothing of the job
  // lives in a coroutine frame.
  auto initiation = [pool](auto handler, F job) {
    auto home = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::make_work_guard(home);
    detail::CountedOnLoop counted(loop_of(home));
    boost::asio::post(pool, [handler = std::move(handler), job = std::move(job), work = std::move(work),
                             counted = std::move(counted)]() mutable {
      R result = job();
      auto home = work.get_executor();
      boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(fn));
}

}  // namespace zurera::platform::runtime
