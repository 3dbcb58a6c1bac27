#pragma once
// The catalog record body that a swarm peer announces, as the stream message
// "catalogsync" and as the gossip message "catalog_update", and the compact model
// entries of its models list.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "p2p_protocol/gpu_records.hpp"
#include "p2p_protocol/peer_info.hpp"

namespace zurera {

struct CatalogRecord {
  std::string peer_id;
  std::vector<nlohmann::json> models;  // one compact catalog model entry per model
  std::optional<PeerInfo> peer_info;
  std::optional<GpuHostStatus> gpu_host;
  bool accepting_jobs = false;
  std::vector<std::string> listen_addrs;  // left out of the text when empty
  std::optional<bool> tee_capable;
  std::optional<std::string> gpu_model;
  std::optional<std::uint64_t> attestation_expiry;
  std::optional<std::string> trust_level;
  std::optional<std::string> provider_static_pk;  // 64 hex digits from our own senders; carried as any text
  bool operator==(const CatalogRecord&) const = default;
};

// The catalog form of one local model entry: name, _status {loaded, cpu_pct, gpu_pct},
// the six known details, size, digest and modified_at. None when the entry has no text name.
std::optional<nlohmann::json> compact_catalog_model_entry(const nlohmann::json& local_entry);

// The models list of a catalog record: the compact form of each entry of a local model
// list, in order, entries without a text name left out.
std::vector<nlohmann::json> catalog_models_from_local(const nlohmann::json& local_models);

}  // namespace zurera
