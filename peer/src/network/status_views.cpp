/*
 * Gives each status record the catalog's model list for its own id, sharing the list instead of
 * copying it; an id without an entry clears whatever list the record held before.
 */
#include "network/status_views.hpp"

namespace zurera {

namespace {

SharedModelList list_under(const ModelLists& lists, const std::string& id) {
  auto it = lists.find(id);
  return it == lists.end() ? nullptr : it->second;
}

}  // namespace

void apply_network_models(std::vector<ClusterStatusView>& clusters, std::vector<SwarmStatusView>& swarms,
                          const CatalogSnapshot& snapshot) {
  for (auto& view : clusters) view.network_models = list_under(snapshot.cluster_models, view.cluster_id);
  for (auto& view : swarms) view.network_models = list_under(snapshot.swarm_models, view.swarm_id);
}

}  // namespace zurera
