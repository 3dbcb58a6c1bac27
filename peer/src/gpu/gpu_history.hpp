#pragma once
// The GPU history sampler: every 10 s it probes the host, keeps a short and a
// long history, runs the thermal guard and publishes the results.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "gpu/gpu_monitor_state.hpp"
#include "gpu/gpu_thermal_guard.hpp"
#include "gpu/probe_mode.hpp"
#include "p2p_protocol/gpu_records.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera {

inline constexpr std::chrono::seconds kGpuSamplerInterval{10};
inline constexpr std::size_t kGpuHistoryCapacity = 60;             // samples per history
inline constexpr std::chrono::seconds kGpuLongHistorySpacing{60};  // between long-history samples

// The two histories kept inside the sampler task.
struct GpuHistories {
  std::deque<GpuHistorySample> short_history;
  std::deque<GpuHistorySample> long_history;
  std::optional<std::chrono::steady_clock::time_point> last_long_at;
};

// Adds one sample (nothing for an unavailable record).
void push_gpu_history_sample(GpuHistories& histories, const GpuHostStatus& record,
                             const GpuMonitorClock& clock);
GpuHistory gpu_history_snapshot(const GpuHistories& histories);

// What one sampler needs from the rest of the peer.
struct GpuSamplerDeps {
  // One host probe with the mode given at spawn (the caller picks the attached
  // server to offer for the Ollama fallback).
  std::function<boost::asio::awaitable<std::optional<GpuHostStatus>>(GpuProbeMode)> probe;
  // The guard settings from a copy of the current configuration.
  std::function<GpuThermalGuardSettings()> guard_settings;
  SetNetworkPaused set_network_paused;
  std::shared_ptr<GpuMonitorState> state;
  GpuMonitorClock clock;
};

// The sampler's per-task state and its tick.
class GpuHistorySampler {
 public:
  GpuHistorySampler(GpuSamplerDeps deps, GpuProbeMode mode) : deps_(std::move(deps)), mode_(mode) {}
  boost::asio::awaitable<void> tick();
  // The loop, until a stop: a tick at once, then every interval; missed ticks are skipped.
  boost::asio::awaitable<void> run();

 private:
  GpuSamplerDeps deps_;
  GpuProbeMode mode_;
  GpuHistories histories_;
  GpuThermalGuard guard_;
};

// Starts the sampler as a stoppable task on `executor` unless the probe mode is
// Off or a sampler already runs in this process (a second one would race the
// first over the guard's pause). The handle when a task was started.
std::optional<platform::tasks::TaskHandle> spawn_gpu_history_sampler(
    const boost::asio::any_io_executor& executor, GpuSamplerDeps deps, GpuProbeMode mode);

}  // namespace zurera
