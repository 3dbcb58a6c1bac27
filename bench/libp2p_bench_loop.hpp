#pragma once
// For the libp2p benchmarks: an io_context on a thread of its own, and a
// coroutine run on it to its end from the benchmark's thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <thread>

#include "platform/libp2p/stream.hpp"

namespace zurera::bench {

struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

template <typename T>
T run_on(boost::asio::io_context& io, std::function<platform::libp2p::Task<T>()> task) {
  std::promise<T> done;
  boost::asio::co_spawn(io, task(), [&](std::exception_ptr e, T value) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(value));
  });
  return done.get_future().get();
}

}  // namespace zurera::bench
