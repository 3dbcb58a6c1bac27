/*
 * Samples the GPU host periodically, feeding each record into the bounded histories, then the
 * thermal guard, then the published state. The histories belong to the sampler and readers get
 * copies through the shared state. A process-wide flag admits one sampler task at a time.
 */
#include "gpu/gpu_history.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {
namespace {

void push_bounded(std::deque<GpuHistorySample>& history, const GpuHistorySample& sample) {
  if (history.size() >= kGpuHistoryCapacity) history.pop_front();
  history.push_back(sample);
}

std::atomic<bool> g_sampler_started{false};

}  // namespace

void push_gpu_history_sample(GpuHistories& histories, const GpuHostStatus& record,
                             const GpuMonitorClock& clock) {
  if (!record.available) return;
  const GpuHistorySample sample{record.sampled_at_unix ? *record.sampled_at_unix : clock.unix_seconds(),
                                record.utilization_pct,
                                record.memory_used_mb,
                                record.memory_utilization_pct,
                                record.temperature_c,
                                record.power_draw_w};
  push_bounded(histories.short_history, sample);
  // Spacing uses the monotonic clock, so wall clock changes cannot disturb it. With samples at 0,
  // 10 and so on up to 60 seconds, those at 0 and 60 enter the long history.
  const auto now = clock.monotonic();
  if (histories.last_long_at && now - *histories.last_long_at < kGpuLongHistorySpacing) return;
  push_bounded(histories.long_history, sample);
  histories.last_long_at = now;
}

GpuHistory gpu_history_snapshot(const GpuHistories& histories) {
  return GpuHistory{{histories.short_history.begin(), histories.short_history.end()},
                    {histories.long_history.begin(), histories.long_history.end()}};
}

boost::asio::awaitable<void> GpuHistorySampler::tick() {
  auto record = co_await deps_.probe(mode_);
  // A probe without a record leaves the histories, the guard and the published values as they
  // were.
  if (!record) co_return;
  push_gpu_history_sample(histories_, *record, deps_.clock);
  auto snapshot = gpu_history_snapshot(histories_);
  const auto settings = deps_.guard_settings();
  co_await guard_.step(*record, settings, deps_.set_network_paused, *deps_.state, deps_.clock);
  // The record is moved only here, after the guard has finished reading it by reference.
  deps_.state->update([&](GpuPublished& p) {
    p.gpu_host = std::move(*record);
    p.gpu_history = std::move(snapshot);
  });
}

boost::asio::awaitable<void> GpuHistorySampler::run() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await tick();
    // Ticks stay on a fixed grid: if one starting at 0 takes 23 seconds, the next is due at 30.
    next += kGpuSamplerInterval;
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kGpuSamplerInterval;  // skip missed ticks
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

std::optional<platform::tasks::TaskHandle> spawn_gpu_history_sampler(
    const boost::asio::any_io_executor& executor, GpuSamplerDeps deps, GpuProbeMode mode) {
  if (mode == GpuProbeMode::Off) return std::nullopt;
  // Tested after the Off check, so a disabled probe does not claim the flag.
  if (g_sampler_started.exchange(true)) return std::nullopt;
  auto sampler = std::make_shared<GpuHistorySampler>(std::move(deps), mode);
  // The sampler is passed as a parameter, not captured, because the coroutine frame keeps
  // parameters alive while the lambda object is gone after this statement.
  return platform::tasks::spawn_stoppable(
      executor, "gpu_history_sampler",
      [](std::shared_ptr<GpuHistorySampler> owned) -> boost::asio::awaitable<void> {
        // Once the task ends (by a stop or an exception), a later start
        // message may start a new one.
        struct Release {
          ~Release() { g_sampler_started = false; }
        } release;
        co_await owned->run();
      }(std::move(sampler)));
}

}  // namespace zurera
