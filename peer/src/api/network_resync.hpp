#pragma once
// Telling the managers that memberships changed, after the change is saved.
// Nothing here waits: a full resync channel already holds a message its
// manager has not taken (which covers this change too), and a closed one or a
// manager that does not run has nobody to tell.
#include "api/network_context.hpp"

namespace zurera {

// One message to the cluster manager.
void resync_clusters(const NetworkRoutesContext& context);

// The swarm views rebuilt, one message to the swarm manager, and a request to
// start the swarm manager if none runs.
void resync_swarms(const NetworkRoutesContext& context);

// One swarm view per swarm membership in its order: a known swarm keeps its
// view, a new one shows no peers yet.
void refresh_swarm_status(const NetworkRoutesContext& context);

}  // namespace zurera
