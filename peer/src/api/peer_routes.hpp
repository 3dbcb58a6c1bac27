#pragma once
// Blocking, unblocking and reporting other peers. A block is a record of the
// local store (source "local") that the request paths consult; block and
// report also reach the cluster manager's moderation channel without waiting
// (a full or closed channel drops the action), and a report goes on to the
// lobby through a lobby session. Errors are a bare status: 400 for the peer's
// own id or a report without a reason, 404 for unblocking a peer that is not
// blocked, 500 when the store fails.
//   GET    /api/client/peers/blocked
//   POST   /api/client/peers/{peer_id}/block     optional {"reason"}
//   DELETE /api/client/peers/{peer_id}/block
//   POST   /api/client/peers/{peer_id}/report    {"reason"}
#include "api/network_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_peer_routes(platform::http::Router& router, SharedNetworkRoutesContext context);

}  // namespace zurera
