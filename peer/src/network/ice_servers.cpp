/*
 * Swaps in a whole server list under an exclusive lock and copies it out under a shared one.
 */
#include "network/ice_servers.hpp"

#include <mutex>

namespace zurera {

void IceServerList::set(std::vector<IceServerConfig> servers) {
  std::unique_lock lock(mutex_);
  servers_.swap(servers);
  lock.unlock();
}

std::vector<IceServerConfig> IceServerList::get() const {
  std::shared_lock lock(mutex_);
  return servers_;
}

}  // namespace zurera
