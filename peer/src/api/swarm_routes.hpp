#pragma once
// The swarm memberships of the client API: list, create, join by token,
// leave. A swarm is made and joined on this peer alone; only a new token with
// no bootnodes from the body or the environment asks the lobby for the
// network's bootnodes, before the configuration is changed. After each saved
// change the swarm views are rebuilt and the swarm manager is told (and
// started if none runs). Errors are plain text.
//   GET    /api/client/swarms
//   POST   /api/client/swarms
//   POST   /api/client/swarms/join
//   DELETE /api/client/swarms/{swarm_id}
#include "api/network_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_swarm_routes(platform::http::Router& router, SharedNetworkRoutesContext context);

}  // namespace zurera
