#pragma once
// The lobby's part of the start-up, run beside the open port: the lobby probe,
// then, for a set-up peer, the stored identity registered again and the
// peer's location looked up. A silent lobby or lookup service only delays what
// they fill in; the local port, the page and local models never wait on them.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "peer_core/app_state.hpp"
#include "peer_core/peer_core_run.hpp"
#include "platform/core/result.hpp"

namespace zurera {

// GET /api/public/config of the lobby: " ✅ Lobby reachable — peer_registration={}"
// on standard output, or " ⚠️ Lobby probe failed: {}" and the hint on standard
// error. Nothing is kept.
boost::asio::awaitable<void> probe_lobby_at_start(platform::http::Client lobby, std::string lobby_host);

// What dropping a refused identity left and where the previous file went.
struct DroppedIdentity {
  ClientConfig before;
  std::string kept_copy;  // the previous file's copy; empty when none was made
};

// The lobby's verdict that it does not know the peer `peer_id`: keeps a copy
// of the configuration file beside it, then drops the identity, the cluster
// memberships and the set-up flag and saves; the swarm memberships stay. A
// record whose peer id has changed since (a registration from the dashboard)
// is left alone (none). A file that cannot be copied leaves the record alone
// too; without a file there is nothing to copy.
Result<std::optional<DroppedIdentity>> drop_refused_identity(SharedClientConfig& config,
                                                             const std::string& peer_id);

// The one line that says what was dropped and why.
std::string dropped_identity_line(const DroppedIdentity& dropped, const std::string& why);

// The refresh of the stored identity (when setup is complete and a peer id is
// stored) and then, while the peer is still set up, the location lookup. An
// accepted identity is saved when the lobby changed it; a refused one is
// dropped as drop_refused_identity says, and the running peer follows (set-up
// flag down, cluster sessions told); any other failure keeps it with a warning.
boost::asio::awaitable<void> refresh_identity_then_locate(std::shared_ptr<AppState> state,
                                                          platform::http::Client lobby, PeerCoreParts parts);

}  // namespace zurera
