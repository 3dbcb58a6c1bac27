#pragma once
// The peer's runtime record. The managers, monitors and samplers keep it
// current; each adds its own members as it is built. Its lock is its own:
// callers read and change it through with(), never across a suspension point.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm_registry/llm_registry.hpp"
#include "network/catalog_merge.hpp"
#include "network/model_start_action.hpp"
#include "network/proxy_command.hpp"
#include "network/runtime_views.hpp"
#include "network/status_views.hpp"
#include "p2p_protocol/peer_info.hpp"

namespace zurera {

// The members of the peer's runtime record. Shared between loops only inside
// a PeerState, which hands them out under its lock.
struct PeerStateRecord {
  std::string peer_id;
  std::string service_id;
  std::optional<PeerInfo> location;
  // Whether the lobby answered the last probe (the lobby monitor's or the
  // status reply's).
  bool lobby_connected = false;
  // The service account's balance as the lobby last stated it.
  std::int64_t credit_balance = 0;
  // The joined networks as their managers last described them.
  std::vector<ClusterStatusView> cluster_views;
  std::vector<SwarmStatusView> swarm_views;
  // Connections, model starts, offers and runs, as the managers last published them.
  RuntimeViews runtime_views;
  // The local catalogue as last published by the registry sync or the LLM
  // monitor; none until the first rebuild.
  std::optional<LocalCatalog> local_catalog;
  // The merged catalogue of what cluster and swarm peers advertise.
  NetworkCatalog network_catalog;
  // Command queues of the cluster and the swarm manager for requests that the
  // proxy hands to the network; empty or closed while a manager does not run.
  std::shared_ptr<ProxyCommandChannel> cluster_proxy_commands;
  std::shared_ptr<ProxyCommandChannel> swarm_proxy_commands;
  // The swarm manager's queue of model-start actions (requests and answers
  // that name a swarm); empty or closed while it does not run.
  std::shared_ptr<ModelStartChannel> swarm_model_starts;
};

class PeerState {
 public:
  PeerState() = default;
  explicit PeerState(PeerStateRecord initial) : record_(std::move(initial)) {}

  // Runs fn(PeerStateRecord&) under the lock and returns its result. fn copies in
  // or out; it must not wait, suspend, take another lock or call with() again.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(record_);
  }

 private:
  std::mutex mutex_;
  // Read and changed only under mutex_, through with().
  PeerStateRecord record_;
};

// Replaces the published local catalogue (under the peer state's lock).
void publish_local_catalog(PeerState& peer, const LocalCatalog& catalog);

}  // namespace zurera
