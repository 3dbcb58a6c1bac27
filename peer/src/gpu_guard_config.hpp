#pragma once
// The thermal guard's view of the configuration: its settings, and the network
// pause carried out on the shared configuration.
#include <functional>
#include <memory>
#include <shared_mutex>

#include "client_config.hpp"
#include "shared_client_config.hpp"
#include "gpu_thermal_guard.hpp"

namespace zurera {

// The gpu_thermal_* keys with their defaults for unset values.
GpuThermalGuardSettings gpu_thermal_guard_settings(const ClientConfig& config);

// Sets accepting_jobs to !paused on every cluster membership, then on every swarm
// membership (the connected flags are left alone).
void set_accepting_jobs_everywhere(ClientConfig& config, bool paused);


// Reads the guard settings from a copy taken under the read lock.
std::function<GpuThermalGuardSettings()> config_guard_settings(std::shared_ptr<SharedClientConfig> shared);

// Writes the whole configuration (save_client_config at run time).
using SaveClientConfig = std::function<Result<void>(const ClientConfig&)>;

// The network pause over the shared configuration: under the write lock, the
// flags change and the configuration is saved; after the lock is released
// `notify_managers` tells the cluster and swarm managers to resync. A failed save
// is returned as its text (the new flags stay in memory) and nobody is told.
SetNetworkPaused config_network_pause(std::shared_ptr<SharedClientConfig> shared, SaveClientConfig save,
                                      std::function<boost::asio::awaitable<void>()> notify_managers);

}  // namespace zurera
