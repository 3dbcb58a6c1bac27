#pragma once
// The ids that cross the peer's subsystems (the proxy's commands, the swarm
// and data-channel books, the road of a remote request), each a type of its
// own. A client peer id is the id a peer is known by in the lobby and the
// session tables, not its libp2p identity (platform::libp2p::PeerId).
#include "platform/core/strong_id.hpp"

namespace zurera {

using ClientPeerId = platform::core::StrongId<struct ClientPeerIdTag>;
using SwarmId = platform::core::StrongId<struct SwarmIdTag>;
using ClusterId = platform::core::StrongId<struct ClusterIdTag>;
using RequestId = platform::core::StrongId<struct RequestIdTag>;

}  // namespace zurera
