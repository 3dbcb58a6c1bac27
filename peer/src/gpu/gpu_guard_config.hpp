#pragma once
// The thermal guard's view of the configuration: its settings. (The pause
// itself is network_pause_action in network_actions.hpp.)
#include <functional>
#include <memory>
#include <shared_mutex>

#include "config/client_config.hpp"
#include "config/shared_client_config.hpp"
#include "gpu/gpu_thermal_guard.hpp"

namespace zurera {

// The gpu_thermal_* keys with their defaults for unset values.
GpuThermalGuardSettings gpu_thermal_guard_settings(const ClientConfig& config);

// Reads the guard settings from a copy taken under the read lock.
std::function<GpuThermalGuardSettings()> config_guard_settings(std::shared_ptr<SharedClientConfig> shared);

}  // namespace zurera
