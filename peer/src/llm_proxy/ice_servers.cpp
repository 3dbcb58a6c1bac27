#include "llm_proxy/ice_servers.hpp"

#include <mutex>
#include <shared_mutex>

namespace zurera {

void set_ice_servers(const AppState& state, std::vector<IceServerConfig> servers) {
  std::unique_lock lock(state.ice_servers->lock);
  state.ice_servers->servers.swap(servers);
  // The old list is released after the lock.
  lock.unlock();
}

std::vector<IceServerConfig> ice_servers(const AppState& state) {
  std::shared_lock lock(state.ice_servers->lock);
  return state.ice_servers->servers;
}

}  // namespace zurera
