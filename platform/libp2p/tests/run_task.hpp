/*
 * Spawns the task on the caller's io_context and turns that context from the calling thread until
 * the task completes or the limit passes, then hands back its value or rethrows its exception.
 */
#pragma once
// Runs a coroutine on a test's io_context until it finishes (bounded).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p::testing {

template <typename T>
T run_task(boost::asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    done = true;
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && io.run_one_until(deadline) > 0) {
  }
  // A context that ran out of work is stopped; without this the next run on it would return at
  // once.
  io.restart();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish in time");
  return std::move(*result);
}

}  // namespace zurera::platform::libp2p::testing
