/*
 * Tells whether the current thread is executing inside a given executor by trying the concrete
 * types it may wrap, strands first, and asking the one that matches.
 */
#include "platform/runtime/running_in.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "platform/runtime/runtime.hpp"

namespace zurera::platform::runtime {

namespace asio = boost::asio;

bool running_in(const asio::any_io_executor& executor) {
  if (!executor) return false;
  // target() matches the exact type only, so a strand over another inner executor needs its own
  // test.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->running_in_this_thread();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->running_in_this_thread();
  }
  // An io_context's executor, with or without outstanding work tracked.
  using Plain = asio::io_context::basic_executor_type<std::allocator<void>, 0>;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* io = executor.target<Plain>()) return io->running_in_this_thread();
  if (const auto* io = executor.target<Tracked>()) return io->running_in_this_thread();
  // Any other executor counts only if it belongs to the runtime loop that this thread runs.
  return own_loop(executor) != nullptr;
}

}  // namespace zurera::platform::runtime
