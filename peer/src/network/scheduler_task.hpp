#pragma once
// The network scheduler task: once a minute, one scheduler pass.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "config/shared_client_config.hpp"
#include "network/local_time.hpp"
#include "network/manager_resync.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera {

inline constexpr std::chrono::seconds kSchedulerInterval{60};

// Waits for the next tick; false ends the task (only tests end it).
using SchedulerTicks = std::function<boost::asio::awaitable<bool>()>;

// A steady-clock interval that starts now. Its first tick (at once) is
// consumed, so the first call returns one period after the start.
SchedulerTicks interval_ticks(const boost::asio::any_io_executor& executor,
                              std::chrono::steady_clock::duration period);

struct NetworkScheduler {
  std::shared_ptr<SharedClientConfig> config;
  ManagerResync resync;
  UnixClock clock = unix_now;
  SchedulerTicks ticks;
};

// The task body: after each tick, one pass at the clock's time. With the real
// interval it runs until it is stopped.
boost::asio::awaitable<void> run_network_scheduler(NetworkScheduler scheduler);

// Starts the task as a stoppable one on `executor` with the real clock and the
// 60 s interval and returns its handle at once.
platform::tasks::TaskHandle spawn_network_scheduler(const boost::asio::any_io_executor& executor,
                                                    std::shared_ptr<SharedClientConfig> config,
                                                    ManagerResync resync);

}  // namespace zurera
