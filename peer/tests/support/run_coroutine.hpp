#pragma once
// Runs a coroutine to its end on the calling thread, on an io_context of its
// own; an exception of the coroutine is rethrown here.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace zurera::test {

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace zurera::test
