/*
 * Links the thermal guard to the shared configuration through two closures, one that reads the
 * settings and one that carries out a pause. Both hold the shared configuration by shared_ptr and
 * take its lock on each call, so the guard sees changed settings without being rebuilt.
 */
#include "gpu_guard_config.hpp"

#include <mutex>


namespace zurera {

GpuThermalGuardSettings gpu_thermal_guard_settings(const ClientConfig& config) {
  const GpuThermalGuardSettings defaults;
  return GpuThermalGuardSettings{config.gpu_thermal_guard_enabled.value_or(defaults.enabled),
                                 config.gpu_thermal_threshold_c.value_or(defaults.threshold_c),
                                 config.gpu_thermal_duration_secs.value_or(defaults.duration_secs),
                                 config.gpu_thermal_cooldown_c.value_or(defaults.cooldown_c),
                                 config.gpu_thermal_auto_resume.value_or(defaults.auto_resume)};
}

void set_accepting_jobs_everywhere(ClientConfig& config, bool paused) {
  for (auto& m : config.clusters) m.accepting_jobs = !paused;
  for (auto& m : config.swarms) m.accepting_jobs = !paused;
}

std::function<GpuThermalGuardSettings()> config_guard_settings(std::shared_ptr<SharedClientConfig> shared) {
  return [shared = std::move(shared)] {
    std::shared_lock lock(shared->lock);
    return gpu_thermal_guard_settings(shared->config);
  };
}

SetNetworkPaused config_network_pause(std::shared_ptr<SharedClientConfig> shared, SaveClientConfig save,
                                      std::function<boost::asio::awaitable<void>()> notify_managers) {
  // The captures live in the closure, not in the coroutine frame, so the returned function object
  // must stay alive until the awaitable has finished.
  return [shared = std::move(shared), save = std::move(save),
          notify = std::move(notify_managers)](bool paused) -> boost::asio::awaitable<Result<void>> {
    // Declared outside the block so that the result outlives the lock. The lock must be gone
    // before co_await: the coroutine may resume on another thread, and a shared_mutex has to be
    // released by the thread that took it.
    Result<void> saved;
    {
      std::unique_lock lock(shared->lock);
      set_accepting_jobs_everywhere(shared->config, paused);
      saved = save(shared->config);
    }
    if (!saved) co_return saved;
    if (notify) co_await notify();
    co_return Result<void>{};
  };
}

}  // namespace zurera
