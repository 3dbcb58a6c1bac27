#pragma once
// Builders of the per-membership status records, from the configuration, the
// connection table and the managers' session states. Pure: `now` is the time
// the schedule fields are read at.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/client_config.hpp"
#include "network/connection_table.hpp"
#include "network/status_views.hpp"

namespace zurera {

// Network id to whether its node or lobby session is connected.
using SessionStates = std::unordered_map<std::string, bool>;
// Cluster id to the cluster session's last error text, if any.
using SessionErrors = std::unordered_map<std::string, std::optional<std::string>>;

// Whether a membership stands paused by the thermal guard: the guard is active
// and the membership takes no jobs.
inline bool thermal_paused(bool thermal_active, const std::optional<bool>& accepting_jobs) {
  return thermal_active && accepting_jobs == false;
}

std::vector<SwarmStatusView> build_swarm_runtime_views(const std::vector<SwarmMembership>& memberships,
                                                       const ConnectionTable& connections,
                                                       const SessionStates& node_states, bool thermal_active,
                                                       const ClientConfig& config, std::int64_t now);

std::vector<ClusterStatusView> build_cluster_runtime_views(const std::vector<ClusterMembership>& memberships,
                                                           const ConnectionTable& connections,
                                                           const SessionStates& session_states,
                                                           const SessionErrors& session_errors,
                                                           bool thermal_active, const ClientConfig& config,
                                                           std::int64_t now);

// One record per configured swarm: the manager's current record for it
// unchanged, or a fresh one from the configuration (node not running).
std::vector<SwarmStatusView> build_swarm_views(const std::vector<SwarmMembership>& memberships,
                                               const std::vector<SwarmStatusView>& current,
                                               const ClientConfig& config, std::int64_t now);

}  // namespace zurera
