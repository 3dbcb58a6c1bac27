#pragma once
// The peer's runtime record. The managers, monitors and samplers keep it
// current; each adds its own members as it is built.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "llm_registry/llm_registry.hpp"
#include "network/catalog_merge.hpp"
#include "network/proxy_command.hpp"
#include "p2p_protocol/peer_info.hpp"

namespace zurera {

struct PeerState {
  std::mutex lock;
  std::string peer_id;
  std::string service_id;
  std::optional<PeerInfo> location;
  // Whether the lobby answered the lobby monitor's last probe.
  bool lobby_connected = false;
  // The local catalogue as last published by the registry sync or the LLM
  // monitor; none until the first rebuild.
  std::optional<LocalCatalog> local_catalog;
  // The merged catalogue of what cluster and swarm peers advertise.
  NetworkCatalog network_catalog;
  // Command queues of the cluster and the swarm manager for requests that the
  // proxy hands to the network; empty or closed while a manager does not run.
  std::shared_ptr<ProxyCommandChannel> cluster_proxy_commands;
  std::shared_ptr<ProxyCommandChannel> swarm_proxy_commands;
};

// Replaces the published local catalogue (under the peer state's lock).
void publish_local_catalog(PeerState& peer, const LocalCatalog& catalog);

}  // namespace zurera
