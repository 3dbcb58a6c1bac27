#include "network/catalog_merge.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace zurera {

namespace {

std::string_view entry_name(const Json& entry) {
  const std::string* name = text_member(entry, "name");
  return name ? std::string_view(*name) : std::string_view();
}

class CatalogBuilder {
 public:
  void add(NetworkKind kind, const ModelLists& lists) {
    for (const auto& [network_id, entries] : lists) {
      if (!entries) continue;
      for (const Json& entry : *entries) {
        const std::string* name = text_member(entry, "name");
        if (!name) continue;
        auto [it, fresh] = index_.try_emplace(*name, aggregates_.size());
        if (fresh) aggregates_.emplace_back(*name, CatalogAggregate{});
        add_advertised_entry(aggregates_[it->second].second, kind, network_id, entry);
      }
    }
  }

  NetworkCatalog finish() && {
    NetworkCatalog catalog;
    catalog.reserve(aggregates_.size());
    for (auto& [name, aggregate] : aggregates_)
      catalog.push_back(build_network_catalog_entry(name, std::move(aggregate)));
    sort_catalog_by_name(catalog);
    return catalog;
  }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, CatalogAggregate>> aggregates_;
};

}  // namespace

void sort_catalog_by_name(NetworkCatalog& entries) {
  // Stable: equal names keep their order (the position breaks ties).
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(entry_name(entries[i]), i);
  std::sort(order.begin(), order.end());
  NetworkCatalog sorted;
  sorted.reserve(entries.size());
  for (const auto& [name, i] : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

NetworkCatalog collect_network_catalog(const ModelLists& cluster_models, const ModelLists& swarm_models) {
  CatalogBuilder builder;
  builder.add(NetworkKind::cluster, cluster_models);
  builder.add(NetworkKind::swarm, swarm_models);
  return std::move(builder).finish();
}

void NetworkModelMaps::set_models(NetworkKind kind, const std::string& network_id, SharedModelList list) {
  std::lock_guard lock(lock_of(kind));
  map_of(kind)[network_id] = std::move(list);
}

void NetworkModelMaps::erase_models(NetworkKind kind, const std::string& network_id) {
  std::lock_guard lock(lock_of(kind));
  map_of(kind).erase(network_id);
}

CatalogSnapshot NetworkModelMaps::begin_rebuild() {
  std::scoped_lock clusters(cluster_mutex_);
  std::scoped_lock swarms(swarm_mutex_);
  CatalogSnapshot snapshot;
  snapshot.generation = ++rebuilds;
  snapshot.cluster_models = cluster_models;
  snapshot.swarm_models = swarm_models;
  return snapshot;
}

void rebuild_network_catalog(NetworkModelMaps& maps, const PublishCatalog& publish) {
  CatalogSnapshot snapshot = maps.begin_rebuild();
  snapshot.catalog = collect_network_catalog(snapshot.cluster_models, snapshot.swarm_models);
  if (publish) publish(std::move(snapshot));
}

}  // namespace zurera
