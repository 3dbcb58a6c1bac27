#pragma once
// The ICE servers (STUN and TURN) the WebRTC side uses, as the lobby side last
// gave them. The list is replaced whole; readers see the old or the new one.
#include <vector>

#include "p2p_protocol/ice_server_config.hpp"
#include "peer_core/app_state.hpp"

namespace zurera {

void set_ice_servers(const AppState& state, std::vector<IceServerConfig> servers);
std::vector<IceServerConfig> ice_servers(const AppState& state);

}  // namespace zurera
