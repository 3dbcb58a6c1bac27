#pragma once
// The cluster memberships of the client API: list, create (at the lobby),
// join (through the lobby), leave, and the lobby's cluster list. Changes are
// committed to the configuration file with no lock held across a lobby call,
// then the cluster manager is told. Errors are plain text.
//   GET    /api/client/clusters
//   GET    /api/client/clusters/public
//   POST   /api/client/clusters/create
//   POST   /api/client/clusters/join
//   DELETE /api/client/clusters/{cluster_id}
#include "api/network_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_cluster_routes(platform::http::Router& router, SharedNetworkRoutesContext context);

}  // namespace zurera
