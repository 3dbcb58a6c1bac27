#pragma once
// What the proxy's routes use of the peer core: built once by the start-up and
// shared by every request.
#include <atomic>
#include <memory>

#include "agent_compat/debug_store.hpp"
#include "config/shared_client_config.hpp"
#include "llm_proxy/proxy_settings.hpp"
#include "llm_registry/llm_registry.hpp"
#include "network/peer_state.hpp"
#include "network/proxy_limits.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

struct ProxyContext {
  SharedLlmRegistry llm_registry;
  std::shared_ptr<PeerState> peer_state;
  std::shared_ptr<SharedClientConfig> config;
  std::shared_ptr<AgentDebugStore> agent_debug;
  std::shared_ptr<std::atomic<bool>> setup_complete;
  TxDb tx_db;
  // Bounds of requests the proxy hands to the peer network.
  RemoteLimits proxy_remote_limits;
  // From the environment, read when the context is built.
  ProxySettings settings;
};

}  // namespace zurera
