#include "api/membership_views.hpp"

#include <algorithm>

#include "network/schedule_window.hpp"
#include "network/view_builders.hpp"

namespace zurera {

namespace {

template <typename View, typename Membership>
void copy_membership_fields(View& view, const Membership& membership, bool thermal_active,
                            ScheduleStatus schedule) {
  view.name = membership.name;
  view.accepting_jobs = membership.accepting_jobs.value_or(true);
  view.connected = membership.connected.value_or(true);
  view.schedule = std::move(schedule);
  view.thermal_paused = thermal_paused(thermal_active, membership.accepting_jobs);
}

}  // namespace

void follow_memberships(std::vector<ClusterStatusView>& views, const ClientConfig& config,
                        bool thermal_active, std::int64_t now) {
  for (auto& view : views) {
    auto found = std::ranges::find(config.clusters, view.cluster_id, &ClusterMembership::cluster_id);
    if (found == config.clusters.end()) continue;
    copy_membership_fields(view, *found, thermal_active, cluster_schedule_status(config, *found, now));
    view.visibility = found->visibility;
  }
}

void follow_memberships(std::vector<SwarmStatusView>& views, const ClientConfig& config, bool thermal_active,
                        std::int64_t now) {
  for (auto& view : views) {
    auto found = std::ranges::find(config.swarms, view.swarm_id, &SwarmMembership::swarm_id);
    if (found != config.swarms.end())
      copy_membership_fields(view, *found, thermal_active, swarm_schedule_status(config, *found, now));
  }
}

}  // namespace zurera
