#pragma once
// The ICE servers (STUN and TURN) the WebRTC side uses, as the lobby side last
// gave them. The list is replaced whole; readers see the old or the new one.
#include <shared_mutex>
#include <vector>

#include "p2p_protocol/ice_server_config.hpp"

namespace zurera {

class IceServerList {
 public:
  // Replaces the list; the old one is released after the lock.
  void set(std::vector<IceServerConfig> servers);
  // A copy of the current list.
  std::vector<IceServerConfig> get() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<IceServerConfig> servers_;
};

}  // namespace zurera
