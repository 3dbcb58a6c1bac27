#pragma once
// The status views of clusters and swarms show what the configuration holds
// for each membership (name, flags, schedule) the moment it is saved, and
// whether the thermal guard holds it paused as the status is read
// (`thermal_active`); what the managers learnt (sessions, nodes, peers,
// models) stays as they wrote it.
#include <cstdint>
#include <vector>

#include "config/client_config.hpp"
#include "network/status_views.hpp"

namespace zurera {

void follow_memberships(std::vector<ClusterStatusView>& views, const ClientConfig& config,
                        bool thermal_active, std::int64_t now);
void follow_memberships(std::vector<SwarmStatusView>& views, const ClientConfig& config, bool thermal_active,
                        std::int64_t now);

}  // namespace zurera
