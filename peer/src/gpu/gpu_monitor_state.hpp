#pragma once
// What the GPU history sampler publishes for the status reply and the schedule
// views: the latest host record, the two histories and the thermal guard's status.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p_protocol/gpu_records.hpp"

namespace zurera {

// One point of the GPU chart.
struct GpuHistorySample {
  std::uint64_t ts_unix = 0;
  std::uint8_t utilization_pct = 0;
  std::uint64_t memory_used_mb = 0;
  std::optional<std::uint8_t> memory_utilization_pct;
  std::optional<std::uint8_t> temperature_c;
  std::optional<std::uint32_t> power_draw_w;
  bool operator==(const GpuHistorySample&) const = default;
};

// The published histories, oldest first (JSON keys "short" and "long").
struct GpuHistory {
  std::vector<GpuHistorySample> short_samples;
  std::vector<GpuHistorySample> long_samples;
  bool operator==(const GpuHistory&) const = default;
};

struct GpuThermalGuardStatus {
  bool active = false;
  std::optional<std::uint64_t> triggered_at;
  std::optional<std::uint8_t> peak_temp_c;
  std::uint8_t threshold_c = 0;
  bool caused_pause = false;
  bool operator==(const GpuThermalGuardStatus&) const = default;
};

struct GpuPublished {
  std::optional<GpuHostStatus> gpu_host;
  GpuHistory gpu_history;
  GpuThermalGuardStatus gpu_thermal_guard;
};

// The published members behind a lock that is only held for a copy or a change
// (never across a suspension point).
class GpuMonitorState {
 public:
  GpuPublished snapshot() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  void update(const std::function<void(GpuPublished&)>& change) {
    std::lock_guard lock(mutex_);
    change(published_);
  }

 private:
  mutable std::mutex mutex_;
  GpuPublished published_;
};

// The clocks of the sampler and the guard; tests replace them.
struct GpuMonitorClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::uint64_t()> unix_seconds = gpu_unix_now;
};

}  // namespace zurera
