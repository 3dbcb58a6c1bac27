#include "swarm/node_settings.hpp"

#include "agent_compat/env_switch.hpp"
#include "swarm/node_addresses.hpp"

namespace zurera {

SwarmNodeSettings SwarmNodeSettings::from_env() {
  SwarmNodeSettings settings;
  settings.listen = p2p_listen_address(read_process_env("ZURERA_P2P_LISTEN_PORT"));
  settings.announce_host = p2p_announce_host(read_process_env("ZURERA_P2P_ANNOUNCE_HOST"));
  settings.allow_local_addresses = env_switch_on(read_process_env("ZURERA_P2P_ALLOW_LOCAL_ADDRS"));
  return settings;
}

}  // namespace zurera
