#pragma once
// Runs a blocking function on another executor (a blocking pool) and resumes the
// awaiting coroutine on its own executor with the result.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace zurera {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_job(boost::asio::any_io_executor pool, F job) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [pool](auto handler, F job) {
        auto home = boost::asio::get_associated_executor(handler);
        boost::asio::post(pool, [job = std::move(job), handler = std::move(handler),
                                 work = boost::asio::make_work_guard(home)]() mutable {
          auto result = job();
          auto target = work.get_executor();
          boost::asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace zurera
