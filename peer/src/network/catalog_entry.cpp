#include "network/catalog_entry.hpp"

#include "platform/json/json_value.hpp"

namespace zurera {

const Json* find_member(const Json& value, std::string_view key) {
  return json_member(value, key);
}

const std::string* text_member(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member ? json_text(*member) : nullptr;
}

bool non_empty_array(const Json* value) {
  return value && value->is_array() && !value->empty();
}

namespace {

bool non_empty_text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The element with the largest "peer_count"; the last of equal maxima wins.
const Json& busiest_network(const std::vector<Json>& networks) {
  const Json* best = &networks.front();
  std::uint64_t best_count = non_negative_member(*best, "peer_count", 0);
  for (std::size_t i = 1; i < networks.size(); ++i) {
    std::uint64_t count = non_negative_member(networks[i], "peer_count", 0);
    if (count >= best_count) {
      best = &networks[i];
      best_count = count;
    }
  }
  return *best;
}

}  // namespace

std::uint64_t non_negative_member(const Json& object, std::string_view key, std::uint64_t fallback) {
  const Json* member = find_member(object, key);
  if (!member) return fallback;
  return json_u64(*member).value_or(fallback);
}

std::vector<const Json*> model_entry_peers(const Json& entry) {
  std::vector<const Json*> peers;
  if (const Json* list = find_member(entry, "_peers"); list && list->is_array()) {
    peers.reserve(list->size());
    for (const Json& peer : *list) peers.push_back(&peer);
  } else if (const Json* peer = find_member(entry, "_peer"); peer && !peer->is_null()) {
    peers.push_back(peer);
  }
  return peers;
}

bool peer_is_loaded(const Json& peer) {
  const Json* loaded = find_member(peer, "loaded");
  return loaded && loaded->is_boolean() && loaded->get<bool>();
}

void merge_catalog_peer(const Json*& stored, const Json& incoming) {
  if (!peer_is_loaded(*stored) && peer_is_loaded(incoming)) stored = &incoming;
}

std::uint32_t model_entry_detail_score(const Json& entry) {
  std::uint32_t score = 0;
  if (const Json* details = find_member(entry, "details")) {
    if (non_empty_text(find_member(*details, "parameter_size"))) score += 10;
    if (non_empty_text(find_member(*details, "quantization_level"))) score += 4;
  }
  if (const Json* size = find_member(entry, "size")) {
    if (json_u64(*size).value_or(0) > 0) score += 5;
  }
  if (non_empty_text(find_member(entry, "digest"))) score += 3;
  return score;
}

std::optional<std::string_view> network_scope(const Json& entry) {
  bool cluster = non_empty_array(find_member(entry, "_clusters")) || find_member(entry, "_cluster_id");
  bool swarm = non_empty_array(find_member(entry, "_swarms")) || find_member(entry, "_swarm_id");
  if (cluster && swarm) return "both";
  if (cluster) return "cluster";
  if (swarm) return "swarm";
  return std::nullopt;
}

void add_advertised_entry(CatalogAggregate& aggregate, NetworkKind kind, const std::string& id,
                          const Json& entry) {
  Json network = Json::object();
  network[kind == NetworkKind::cluster ? "cluster_id" : "swarm_id"] = id;
  network["peer_count"] = non_negative_member(entry, "_peer_count", 1);
  network["loaded_count"] = non_negative_member(entry, "_loaded_count", 0);
  (kind == NetworkKind::cluster ? aggregate.clusters : aggregate.swarms).push_back(std::move(network));

  // The richer entry (the candidate only when it scores strictly higher), with
  // the base entry's score kept.
  std::uint32_t score = model_entry_detail_score(entry);
  if (!aggregate.base || score > aggregate.base_score) {
    aggregate.base = &entry;
    aggregate.base_score = score;
  }

  for (const Json* peer : model_entry_peers(entry)) {
    const std::string* peer_id = text_member(*peer, "id");
    if (!peer_id) continue;
    auto [it, fresh] = aggregate.peer_index.try_emplace(*peer_id, aggregate.peers.size());
    if (fresh) {
      aggregate.peers.push_back(peer);
    } else {
      merge_catalog_peer(aggregate.peers[it->second], *peer);
    }
  }
}

Json build_network_catalog_entry(const std::string& name, CatalogAggregate aggregate) {
  Json entry = aggregate.base && aggregate.base->is_object() ? *aggregate.base : Json::object();

  const Json* chosen = nullptr;
  std::uint64_t loaded = 0;
  Json peers = Json::array();
  for (const Json* peer : aggregate.peers) {
    if (peer_is_loaded(*peer)) {
      ++loaded;
      if (!chosen) chosen = peer;
    }
    peers.push_back(*peer);
  }
  if (!chosen && !aggregate.peers.empty()) chosen = aggregate.peers.front();

  entry["name"] = name;
  entry["_peer"] = chosen ? *chosen : Json(nullptr);
  entry["_peer_count"] = static_cast<std::uint64_t>(aggregate.peers.size());
  entry["_loaded_count"] = loaded;
  entry["_peers"] = std::move(peers);
  std::optional<Json> cluster_id, swarm_id;
  if (!aggregate.clusters.empty()) {
    if (const Json* id = find_member(busiest_network(aggregate.clusters), "cluster_id")) cluster_id = *id;
    entry["_clusters"] = std::move(aggregate.clusters);
  }
  if (!aggregate.swarms.empty()) {
    if (const Json* id = find_member(busiest_network(aggregate.swarms), "swarm_id")) swarm_id = *id;
    entry["_swarms"] = std::move(aggregate.swarms);
  }
  if (cluster_id) entry["_cluster_id"] = std::move(*cluster_id);
  if (swarm_id) entry["_swarm_id"] = std::move(*swarm_id);
  if (auto scope = network_scope(entry)) entry["_network_scope"] = std::string(*scope);
  return entry;
}

}  // namespace zurera
