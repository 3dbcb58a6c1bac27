#pragma once
// The thermal guard: pauses every network membership while the hottest GPU stays
// at or above a threshold for a set time, and resumes them once it has cooled.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "gpu/gpu_monitor_state.hpp"
#include "p2p_protocol/gpu_records.hpp"
#include "platform/core/result.hpp"

namespace zurera {

// The guard's settings (ClientConfig's gpu_thermal_* keys; defaults when unset).
struct GpuThermalGuardSettings {
  bool enabled = true;
  std::uint8_t threshold_c = 85;
  std::uint64_t duration_secs = 60;
  std::uint8_t cooldown_c = 75;
  bool auto_resume = true;
};

// The network pause: sets accepting_jobs on every membership to !paused, saves the
// configuration and tells the managers; success or an error text.
using SetNetworkPaused = std::function<boost::asio::awaitable<Result<void>>(bool paused)>;

// Highest temperature of the host record and its devices; absent when none is reported.
std::optional<std::uint8_t> hottest_gpu_reading(const GpuHostStatus& record);

class GpuThermalGuard {
 public:
  // One tick with the record the probe gave. Changes the published guard status
  // in `state` and calls `set_paused` when the readings call for it; a failed
  // pause or resume is tried again at the next tick that calls for it.
  boost::asio::awaitable<void> step(const GpuHostStatus& record, const GpuThermalGuardSettings& settings,
                                    SetNetworkPaused set_paused, GpuMonitorState& state,
                                    GpuMonitorClock clock);

  bool paused_by_guard() const { return paused_by_guard_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> hot_since_;
  std::uint8_t hot_peak_ = 0;
  bool paused_by_guard_ = false;
};

}  // namespace zurera
