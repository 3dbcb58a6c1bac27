#pragma once
// Runs fn() on `executor` and waits for its result: how a test reads or
// changes state that only that executor may touch (a lobby session's tables
// belong to the session's strand).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace zurera::test {

template <typename F>
auto run_on(const boost::asio::any_io_executor& executor, F fn) {
  return boost::asio::post(executor, boost::asio::use_future(std::move(fn))).get();
}

}  // namespace zurera::test
