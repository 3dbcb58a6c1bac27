/*
 * Runs a timer loop that asks the platform layer to trim the heap once per period;
 * spawn_heap_trimmer starts it as a stoppable task, and the returned handle belongs to the caller.
 */
#include "peer_core/heap_trimmer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/heap_trim.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> trim_heap_every(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so the loop
    // ends quietly. The wait comes first: nothing is trimmed until one period after the start.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    platform::core::trim_heap_above(platform::core::kHeapTrimThreshold);
  }
}

}  // namespace

platform::tasks::TaskHandle spawn_heap_trimmer(asio::any_io_executor executor,
                                               std::chrono::milliseconds period) {
  return platform::tasks::spawn_stoppable(std::move(executor), "heap trim", trim_heap_every(period));
}

}  // namespace zurera
