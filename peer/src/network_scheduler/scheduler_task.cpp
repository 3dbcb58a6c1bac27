/*
 * Runs a recurring pass as a coroutine: wait for a tick, run one pass, wait again. The wait and
 * the clock are callables held in NetworkScheduler, so the loop itself knows nothing of timers;
 * spawning fills them with a steady timer for the pacing and Unix time for the pass.
 */
#include "network_scheduler/scheduler_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network_scheduler/scheduler_pass.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera {

namespace {

struct Interval {
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration period;
};

// Takes the shared pointer by value so that the coroutine frame keeps the timer alive while it is
// suspended.
boost::asio::awaitable<bool> wait_next_tick(std::shared_ptr<Interval> interval) {
  interval->timer.expires_at(next_interval_tick(interval->start, std::chrono::steady_clock::now(), interval->period));
  co_await interval->timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace

std::chrono::steady_clock::time_point next_interval_tick(std::chrono::steady_clock::time_point start,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::chrono::steady_clock::duration period) {
  auto elapsed = now < start ? std::chrono::steady_clock::duration::zero() : now - start;
  // Ticks stay on the grid start + n * period, so a slow pass skips missed ticks instead of
  // queueing them: with period 10, both 20 and 25 after start give 30. The period must not be
  // zero, since it divides.
  return start + (elapsed / period + 1) * period;
}

SchedulerTicks interval_ticks(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period) {
  auto interval = std::make_shared<Interval>(Interval{boost::asio::steady_timer(executor), std::chrono::steady_clock::now(), period});
  return [interval] { return wait_next_tick(interval); };
}

boost::asio::awaitable<void> run_network_scheduler(NetworkScheduler scheduler) {
  for (;;) {
    const bool ticked = co_await scheduler.ticks();
    if (!ticked) co_return;
    run_scheduler_pass(*scheduler.config, scheduler.resync, scheduler.clock());
  }
}

void spawn_network_scheduler(const boost::asio::any_io_executor& executor, std::shared_ptr<SharedClientConfig> config,
                             ManagerResync resync) {
  NetworkScheduler scheduler{std::move(config), std::move(resync), unix_now, interval_ticks(executor, kSchedulerInterval)};
  platform::runtime::spawn(executor, "network scheduler", run_network_scheduler(std::move(scheduler)));
}

}  // namespace zurera
