/*
 * Derives the thermal guard's settings from the client configuration, either once or through a
 * function that reads the shared configuration on each call, so a later change reaches the next
 * caller.
 */
#include "gpu/gpu_guard_config.hpp"

namespace zurera {

GpuThermalGuardSettings gpu_thermal_guard_settings(const ClientConfig& config) {
  const GpuThermalGuardSettings defaults;
  // The values are positional and must follow the member order of GpuThermalGuardSettings.
  return GpuThermalGuardSettings{config.gpu_thermal_guard_enabled.value_or(defaults.enabled),
                                 config.gpu_thermal_threshold_c.value_or(defaults.threshold_c),
                                 config.gpu_thermal_duration_secs.value_or(defaults.duration_secs),
                                 config.gpu_thermal_cooldown_c.value_or(defaults.cooldown_c),
                                 config.gpu_thermal_auto_resume.value_or(defaults.auto_resume)};
}

std::function<GpuThermalGuardSettings()> config_guard_settings(std::shared_ptr<SharedClientConfig> shared) {
  return [shared = std::move(shared)] { return shared->read(gpu_thermal_guard_settings); };
}

}  // namespace zurera
