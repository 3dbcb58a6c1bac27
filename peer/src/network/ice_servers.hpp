#pragma once
// The ICE servers (STUN and TURN) the WebRTC side uses, as the lobby side last
// gave them. The list is replaced whole; readers see the old or the new one.
#include <shared_mutex>
#include <vector>

#include "p2p_protocol/ice_server_config.hpp"

namespace zurera {

struct IceServerList {
  std::shared_mutex lock;
  std::vector<IceServerConfig> servers;
};

void set_ice_servers(IceServerList& list, std::vector<IceServerConfig> servers);
std::vector<IceServerConfig> ice_servers(IceServerList& list);

}  // namespace zurera
