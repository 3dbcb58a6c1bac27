#include "swarm/peer_catalog.hpp"

#include <unordered_set>

#include "network/catalog_entry.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

namespace {

struct ModelAggregate {
  const nlohmann::json* best = nullptr;
  std::uint32_t best_score = 0;
  nlohmann::json peers = nlohmann::json::array();
  std::unordered_set<std::string> counted;
  std::uint64_t loaded = 0;
};

bool entry_loaded(const nlohmann::json& entry) {
  const nlohmann::json* status = json_member(entry, "_status");
  const nlohmann::json* loaded = status ? json_member(*status, "loaded") : nullptr;
  return loaded && loaded->is_boolean() && loaded->get<bool>();
}

nlohmann::json swarm_model_entry(const std::string& swarm_id, const std::string& name,
                                 const ModelAggregate& aggregate) {
  nlohmann::json entry = aggregate.best->is_object() ? *aggregate.best : nlohmann::json::object();
  const std::uint64_t count = aggregate.peers.size();
  entry["name"] = name;
  entry["_swarm_id"] = swarm_id;
  entry["_peer"] = aggregate.peers.empty() ? nlohmann::json() : aggregate.peers.front();
  entry["_peers"] = aggregate.peers;
  entry["_peer_count"] = count;
  entry["_loaded_count"] = aggregate.loaded;
  entry["_network_scope"] = "swarm";
  entry["_swarms"] = nlohmann::json::array(
      {{{"swarm_id", swarm_id}, {"peer_count", count}, {"loaded_count", aggregate.loaded}}});
  return entry;
}

}  // namespace

PeerCatalogEntry peer_catalog_entry(const CatalogRecord& record,
                                    std::optional<platform::libp2p::PeerId> sender) {
  return PeerCatalogEntry{.peer_id = record.peer_id,
                          .models = record.models,
                          .peer_info = record.peer_info,
                          .gpu_host = record.gpu_host,
                          .accepting_jobs = record.accepting_jobs,
                          .listen_addrs = record.listen_addrs,
                          .tee_capable = record.tee_capable.value_or(false),
                          .gpu_model = record.gpu_model,
                          .trust_level = record.trust_level,
                          .provider_static_pk = record.provider_static_pk,
                          .sender = std::move(sender)};
}

namespace {

ModelList merge_models(const std::string& swarm_id, const std::vector<const PeerCatalogEntry*>& entries,
                       const std::set<std::string>* names) {
  std::map<std::string, ModelAggregate> aggregates;
  for (const PeerCatalogEntry* record : entries) {
    if (!record->accepting_jobs) continue;
    for (const auto& model : record->models) {
      const std::string* name = json_text_member(model, "name");
      if (!name || (names && !names->contains(*name))) continue;
      const bool loaded = entry_loaded(model);
      auto& aggregate = aggregates[*name];
      const std::uint32_t score = model_entry_detail_score(model);
      if (!aggregate.best || score > aggregate.best_score) {
        aggregate.best = &model;
        aggregate.best_score = score;
      }
      if (!aggregate.counted.insert(record->peer_id).second) continue;
      aggregate.peers.push_back({{"id", record->peer_id}, {"loaded", loaded}});
      if (loaded) ++aggregate.loaded;
    }
  }
  ModelList list;
  list.reserve(aggregates.size());
  for (const auto& [name, aggregate] : aggregates)
    list.push_back(swarm_model_entry(swarm_id, name, aggregate));
  return list;
}

}  // namespace

ModelList merge_swarm_models(const std::string& swarm_id,
                             const std::vector<const PeerCatalogEntry*>& entries) {
  return merge_models(swarm_id, entries, nullptr);
}

ModelList merge_swarm_models(const std::string& swarm_id, const std::vector<const PeerCatalogEntry*>& entries,
                             const std::set<std::string>& names) {
  return merge_models(swarm_id, entries, &names);
}

void add_model_names(const PeerCatalogEntry& entry, std::set<std::string>& names) {
  for (const auto& model : entry.models) {
    if (const std::string* name = json_text_member(model, "name")) names.insert(*name);
  }
}

}  // namespace zurera
