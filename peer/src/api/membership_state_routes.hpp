#pragma once
// The state of one membership, and of all at once. One membership, found by
// its exact id (the first match), is connected, disconnected, put into or
// out of maintenance, or given a daily schedule; 404 "cluster not found" or
// "swarm not found" when none has the id, and nothing is saved. The network
// actions set the flag on every membership. Each saved change is announced to
// the managers; errors are plain text.
//   POST /api/client/{clusters|swarms}/{id}/connect      connected := true
//   POST /api/client/{clusters|swarms}/{id}/disconnect   connected := false
//   POST /api/client/{clusters|swarms}/{id}/maintenance  {"enabled"}: accepting_jobs := !enabled
//   PUT  /api/client/{clusters|swarms}/{id}/schedule     {"enabled","start","end"}: each given one replaces
//   POST /api/client/network/disconnect-all | connect-all
//   POST /api/client/network/pause-all                   {"enabled"}
#include "api/network_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_membership_state_routes(platform::http::Router& router, SharedNetworkRoutesContext context);

}  // namespace zurera
