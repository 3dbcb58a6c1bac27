#pragma once
// What a swarm node keeps of each member's catalogue announcement, and the
// swarm's model list merged from them: one entry per model name with the
// members that offer it.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network/catalog_merge.hpp"
#include "p2p_protocol/catalog_record.hpp"
#include "platform/libp2p/peer_id.hpp"

namespace zurera {

struct PeerCatalogEntry {
  std::string peer_id;                 // the member's client peer id
  std::vector<nlohmann::json> models;  // compact catalogue form
  std::optional<PeerInfo> peer_info;
  std::optional<GpuHostStatus> gpu_host;
  bool accepting_jobs = true;
  std::vector<std::string> listen_addrs;
  bool tee_capable = false;
  std::optional<std::string> gpu_model;
  std::optional<std::string> trust_level;
  std::optional<std::string> provider_static_pk;
  // The libp2p peer that sent the announcement (none for the node's own entry).
  std::optional<platform::libp2p::PeerId> sender;
  bool operator==(const PeerCatalogEntry&) const = default;
};

// An announcement as kept (attestation_expiry is not; tee_capable absent counts as false).
PeerCatalogEntry peer_catalog_entry(const CatalogRecord& record,
                                    std::optional<platform::libp2p::PeerId> sender);

// The swarm's model list: over the entries in the given order (the node's own
// last), those accepting jobs, each model with a text "name": the first-seen
// entry is the base unless a later one has strictly more detail; each peer is
// counted once per model; "_peers", "_peer", "_peer_count", "_loaded_count",
// "_swarm_id", "_swarms" and "_network_scope" ("swarm") are set. In order of
// the model names.
ModelList merge_swarm_models(const std::string& swarm_id,
                             const std::vector<const PeerCatalogEntry*>& entries);
// The same, for the models of the given names only: what a change of some
// members' entries changes (the names of their models before and after).
ModelList merge_swarm_models(const std::string& swarm_id, const std::vector<const PeerCatalogEntry*>& entries,
                             const std::set<std::string>& names);
// Adds the names of the entry's models to `names`.
void add_model_names(const PeerCatalogEntry& entry, std::set<std::string>& names);

}  // namespace zurera
