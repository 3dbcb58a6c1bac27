#pragma once
// The network catalog: every model list that cluster and swarm peers advertise,
// merged into one entry per model name, sorted by name.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/catalog_entry.hpp"

namespace zurera {

// One network's advertised model list. Lists are never changed in place: a
// writer replaces a network's list whole, so a rebuild (and every status record
// that shows the list) shares it without copying.
using ModelList = std::vector<Json>;
using SharedModelList = std::shared_ptr<const ModelList>;

// Network id (cluster id or swarm id) to the model list last advertised there;
// a null list counts as empty.
using ModelLists = std::map<std::string, SharedModelList>;

using NetworkCatalog = std::vector<Json>;

// One rebuild's result. `generation` grows with every rebuild; a rebuild that
// read the maps later has a larger one.
struct CatalogSnapshot {
  std::uint64_t generation = 0;
  NetworkCatalog catalog;
  ModelLists cluster_models;  // the maps as the merge read them, for each status record's network_models
  ModelLists swarm_models;
};

// The shared model maps. Writers store or remove one network's list (each map
// has a lock of its own, held only for that), then call rebuild_network_catalog.
// Lock order: the cluster map before the swarm map; nobody holds either while
// taking another lock.
class NetworkModelMaps {
 public:
  void set_models(NetworkKind kind, const std::string& network_id, SharedModelList list);
  void erase_models(NetworkKind kind, const std::string& network_id);
  // Under both locks: numbers the next rebuild and copies the list pointers
  // (the snapshot's catalogue stays empty).
  CatalogSnapshot begin_rebuild();

  // The maps and the count of rebuilds. Touch them directly only while
  // nothing else holds this object (a test's set-up).
  ModelLists cluster_models;
  ModelLists swarm_models;
  std::uint64_t rebuilds = 0;

 private:
  std::mutex& lock_of(NetworkKind kind) {
    return kind == NetworkKind::cluster ? cluster_mutex_ : swarm_mutex_;
  }
  ModelLists& map_of(NetworkKind kind) {
    return kind == NetworkKind::cluster ? cluster_models : swarm_models;
  }

  std::mutex cluster_mutex_;  // also guards `rebuilds`
  std::mutex swarm_mutex_;
};

// Called once per rebuild with no map lock held. Rebuilds run on several tasks
// at once, so snapshots may arrive out of order: keep only the newest
// (CatalogGeneration does the bookkeeping).
using PublishCatalog = std::function<void(CatalogSnapshot)>;

// Refuses a snapshot that is not newer than the last one accepted.
class CatalogGeneration {
 public:
  bool accept(std::uint64_t generation) {
    if (generation <= last_) return false;
    last_ = generation;
    return true;
  }

 private:
  std::uint64_t last_ = 0;
};

// By "name" text in byte order (a missing or non-text name sorts as "");
// equal names keep their order.
void sort_catalog_by_name(NetworkCatalog& entries);

// The merge itself: clusters (map order) before swarms, each list in its order;
// entries without a text "name" are skipped. Sorted by name.
NetworkCatalog collect_network_catalog(const ModelLists& cluster_models, const ModelLists& swarm_models);

// Takes the maps (begin_rebuild), merges outside the locks, then hands the
// result to `publish`. Never fails. Runs without suspending, so a coroutine
// calls it directly.
void rebuild_network_catalog(NetworkModelMaps& maps, const PublishCatalog& publish);

}  // namespace zurera
