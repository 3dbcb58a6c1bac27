#pragma once
// The multi-threaded runtime: one io_context run by a pool of threads. The
// destructor stops the context and joins the threads; tasks still pending are
// destroyed with the context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace zurera::platform::runtime {

class Runtime {
 public:
  // threads == 0 picks the number of hardware threads (at least 2).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }

  // Stops the context and joins every runtime thread; a runtime thread may call
  // it (it is not joined with itself), but the destructor must run elsewhere.
  // Safe to call twice.
  void stop();

  // Runs `task` on a strand of the runtime and waits for its result on the
  // calling thread; an exception of the task is rethrown here. Never call it
  // from a runtime thread: it blocks its caller. Meant for main() and tests.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zurera::platform::runtime
