/*
 * Runs the scheduler pass in an endless coroutine paced by a tick source. The tick source and the
 * clock are passed in as functions, so the loop itself knows neither timers nor real time; the
 * spawn function supplies the real ones.
 */
#include "network/scheduler_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/scheduler_pass.hpp"
#include "platform/core/interval_tick.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

namespace {

struct Interval {
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration period;
};

// Takes the shared pointer by value so that the coroutine's frame keeps the timer alive during the
// wait, even if the tick function is destroyed meanwhile.
boost::asio::awaitable<bool> wait_next_tick(std::shared_ptr<Interval> interval) {
  // The deadline is worked out from the fixed start and the present time, not from the previous
  // wake-up.
  interval->timer.expires_at(platform::core::next_interval_tick(
      interval->start, std::chrono::steady_clock::now(), interval->period));
  co_await interval->timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace

SchedulerTicks interval_ticks(const boost::asio::any_io_executor& executor,
                              std::chrono::steady_clock::duration period) {
  auto interval = std::make_shared<Interval>(
      Interval{boost::asio::steady_timer(executor), std::chrono::steady_clock::now(), period});
  return [interval] { return wait_next_tick(interval); };
}

boost::asio::awaitable<void> run_network_scheduler(NetworkScheduler scheduler) {
  for (;;) {
    const bool ticked = co_await scheduler.ticks();
    if (!ticked) co_return;
    // The outcome is not used: after a failed save the loop simply goes on to the next tick.
    run_scheduler_pass(*scheduler.config, scheduler.resync, scheduler.clock());
  }
}

platform::tasks::TaskHandle spawn_network_scheduler(const boost::asio::any_io_executor& executor,
                                                    std::shared_ptr<SharedClientConfig> config,
                                                    ManagerResync resync) {
  NetworkScheduler scheduler{std::move(config), std::move(resync), unix_now,
                             interval_ticks(executor, kSchedulerInterval)};
  return platform::tasks::spawn_stoppable(executor, "network scheduler",
                                          run_network_scheduler(std::move(scheduler)));
}

}  // namespace zurera
