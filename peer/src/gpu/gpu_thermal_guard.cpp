/*
 * Pauses the network after sustained GPU heat and may resume it once cooled. Each step compares
 * the hottest reading with the settings, while the start of the hot period, its peak and the
 * guard's own pause carry over between steps.
 */
#include "gpu/gpu_thermal_guard.hpp"

#include <algorithm>

namespace zurera {

std::optional<std::uint8_t> hottest_gpu_reading(const GpuHostStatus& record) {
  std::optional<std::uint8_t> hottest = record.temperature_c;
  if (record.devices) {
    for (const auto& d : *record.devices)
      if (d.temperature_c && (!hottest || *d.temperature_c > *hottest)) hottest = d.temperature_c;
  }
  return hottest;
}

boost::asio::awaitable<void> GpuThermalGuard::step(const GpuHostStatus& record,
                                                   const GpuThermalGuardSettings& settings,
                                                   SetNetworkPaused set_paused, GpuMonitorState& state,
                                                   GpuMonitorClock clock) {
  if (!settings.enabled || !record.available) {
    if (!paused_by_guard_) hot_since_.reset();
    co_return;
  }
  const auto hottest = hottest_gpu_reading(record);
  // A missing temperature leaves the running hot period untouched.
  if (!hottest) co_return;

  if (*hottest >= settings.threshold_c) {
    const auto now = clock.monotonic();
    if (!hot_since_) {
      hot_since_ = now;
      hot_peak_ = *hottest;
    } else {
      hot_peak_ = std::max(hot_peak_, *hottest);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *hot_since_).count();
    // With a 30-second duration and steps every 10 seconds, heat first seen at 0 triggers at 30; a
    // duration of 0 triggers at once.
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) >= settings.duration_secs &&
        !paused_by_guard_) {
      // If pausing fails, the hot period is kept, so the next hot step tries again.
      if (auto paused = co_await set_paused(true); paused) {
        paused_by_guard_ = true;
        const auto triggered_at = clock.unix_seconds();
        state.update([&](GpuPublished& p) {
          p.gpu_thermal_guard =
              GpuThermalGuardStatus{true, triggered_at, hot_peak_, settings.threshold_c, true};
        });
      }
      co_return;
    }
    state.update([&](GpuPublished& p) {
      if (!p.gpu_thermal_guard.active) p.gpu_thermal_guard.threshold_c = settings.threshold_c;
    });
    co_return;
  }

  hot_since_.reset();
  // Between the two limits a pause holds: with threshold 85 and cooldown 75, a reading of 80 only
  // restarts the hot timer.
  if (*hottest > settings.cooldown_c || !paused_by_guard_) co_return;
  if (settings.auto_resume) {
    if (auto resumed = co_await set_paused(false); resumed) {
      paused_by_guard_ = false;
      state.update([](GpuPublished& p) { p.gpu_thermal_guard = GpuThermalGuardStatus{}; });
    }
  } else {
    // The network stays paused here, and the trigger time and peak remain published.
    state.update([](GpuPublished& p) { p.gpu_thermal_guard.active = false; });
  }
}

}  // namespace zurera
