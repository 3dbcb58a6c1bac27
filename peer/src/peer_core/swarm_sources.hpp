#pragma once
// What the swarm manager and its nodes take from the shared state: what the
// peer advertises to its swarms, where a swarm's merged model list goes, and
// the swarm status records the client status shows.
#include <functional>
#include <memory>

#include "peer_core/app_state.hpp"
#include "swarm/swarm_links.hpp"
#include "swarm/swarm_node.hpp"

namespace zurera {

SwarmCatalogSources swarm_catalog_sources(const std::shared_ptr<AppState>& state);

// Rebuilds the swarm status records from the configuration, the connection
// table, the nodes' states and the swarms' model lists.
std::function<void()> swarm_views_refresher(const std::shared_ptr<AppState>& state,
                                            std::shared_ptr<SwarmLinks> links);

// A stopped swarm's models leave the network catalogue.
std::function<void(const std::string&)> swarm_models_remover(const std::shared_ptr<AppState>& state);

}  // namespace zurera
