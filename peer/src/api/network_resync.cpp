#include "api/network_resync.hpp"

#include <algorithm>

#include "network/schedule_window.hpp"
#include "network/view_builders.hpp"
#include "platform/core/unix_clock.hpp"

namespace zurera {

namespace {

// What a status view takes from its membership; what the managers learnt
// (sessions, nodes, peers, models) stays.
template <typename View, typename Membership>
void copy_membership_fields(View& view, const Membership& membership, ScheduleStatus schedule) {
  view.name = membership.name;
  view.accepting_jobs = membership.accepting_jobs.value_or(true);
  view.connected = membership.connected.value_or(true);
  view.schedule = std::move(schedule);
}

}  // namespace

void refresh_membership_views(const NetworkRoutesContext& context) {
  const auto now = static_cast<std::int64_t>(unix_seconds_now());
  // The configuration is copied before the view is locked, never inside it.
  const ClientConfig config = context.config->snapshot();
  context.peer_state->with([&](PeerState& peer) {
    peer.swarm_views = build_swarm_views(config.swarms, peer.swarm_views, config, now);
    for (auto& view : peer.swarm_views) {
      auto found = std::ranges::find(config.swarms, view.swarm_id, &SwarmMembership::swarm_id);
      if (found != config.swarms.end()) copy_membership_fields(view, *found, swarm_schedule_status(config, *found, now));
    }
    for (auto& view : peer.cluster_views) {
      auto found = std::ranges::find(config.clusters, view.cluster_id, &ClusterMembership::cluster_id);
      if (found == config.clusters.end()) continue;
      copy_membership_fields(view, *found, cluster_schedule_status(config, *found, now));
      view.visibility = found->visibility;
    }
  });
}

void resync_clusters(const NetworkRoutesContext& context) {
  refresh_membership_views(context);
  notify_managers(ManagerResync{.cluster = context.resync.cluster, .swarm = nullptr});
}

void resync_swarms(const NetworkRoutesContext& context) {
  refresh_membership_views(context);
  notify_managers(ManagerResync{.cluster = nullptr, .swarm = context.resync.swarm});
  if (context.start_swarm_manager) context.start_swarm_manager();
}

}  // namespace zurera
