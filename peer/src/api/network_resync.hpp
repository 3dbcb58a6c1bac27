#pragma once
// Telling the managers that memberships changed, after the change is saved.
// Nothing here waits: a full resync channel already holds a message its
// manager has not taken (which covers this change too), and a closed one or a
// manager that does not run has nobody to tell.
#include "api/network_context.hpp"

namespace zurera {

// The status views brought in line with the saved memberships, then one
// message to the cluster manager.
void resync_clusters(const NetworkRoutesContext& context);

// The same, one message to the swarm manager, and a request to start the
// swarm manager if none runs.
void resync_swarms(const NetworkRoutesContext& context);

// One swarm view per swarm membership in its order (a new swarm shows no peers
// yet), and the name, flags and schedule of every swarm and cluster view taken
// from its membership; what the managers learnt stays. A view shows a change
// at once, also while its manager does not run.
void refresh_membership_views(const NetworkRoutesContext& context);

}  // namespace zurera
