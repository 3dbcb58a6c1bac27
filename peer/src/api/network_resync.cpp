/*
 * Carries a saved membership change into the running peer: the swarm views in peer_state are
 * rebuilt from a configuration snapshot, and the matching manager gets its message. The swarm path
 * updates the views before it notifies, and asks for a manager start last.
 */
#include "api/network_resync.hpp"

#include "network/view_builders.hpp"
#include "platform/core/unix_clock.hpp"

namespace zurera {

void refresh_swarm_status(const NetworkRoutesContext& context) {
  const auto now = static_cast<std::int64_t>(unix_seconds_now());
  // The configuration is copied before the view is locked, never inside it.
  const ClientConfig config = context.config->snapshot();
  context.peer_state->with([&](PeerStateRecord& peer) {
    // The old views are read and replaced under one lock, so no change made in between is lost.
    peer.swarm_views = build_swarm_views(config.swarms, peer.swarm_views, config, now);
  });
}

void resync_clusters(const NetworkRoutesContext& context) {
  notify_managers(ManagerResync{.cluster = context.resync.cluster, .swarm = nullptr});
}

void resync_swarms(const NetworkRoutesContext& context) {
  refresh_swarm_status(context);
  notify_managers(ManagerResync{.cluster = nullptr, .swarm = context.resync.swarm});
  if (context.start_swarm_manager) context.start_swarm_manager();
}

}  // namespace zurera
