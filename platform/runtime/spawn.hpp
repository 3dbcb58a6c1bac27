#pragma once
// The one way to start a task: co_spawn with a name, and an exception that
// escapes the task is written to stderr with that name instead of vanishing
// (never a bare `detached`).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace zurera::platform::runtime {

namespace detail {
// Writes "task '<name>' failed: <what>" to stderr.
void report_task_failure(std::string_view name, std::exception_ptr error) noexcept;
}  // namespace detail

// Starts `task` on `executor` (an executor or an execution context). The task's
// result, if any, is dropped; it owns whatever it needs (no references to the
// caller's stack).
template <typename Executor, typename T>
void spawn(Executor&& executor, std::string name, boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::move(task),
                        [name = std::move(name)](std::exception_ptr error, auto&&...) {
                          if (error) detail::report_task_failure(name, error);
                        });
}

}  // namespace zurera::platform::runtime
