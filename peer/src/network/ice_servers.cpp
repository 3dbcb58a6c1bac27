#include "network/ice_servers.hpp"

#include <mutex>

namespace zurera {

void set_ice_servers(IceServerList& list, std::vector<IceServerConfig> servers) {
  std::unique_lock lock(list.lock);
  list.servers.swap(servers);
  // The old list is released after the lock.
  lock.unlock();
}

std::vector<IceServerConfig> ice_servers(IceServerList& list) {
  std::shared_lock lock(list.lock);
  return list.servers;
}

}  // namespace zurera
