#pragma once
// Which local models the peer offers the network, and a fingerprint of one
// advertisement so that an unchanged one is not sent again. Pure functions.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/client_config.hpp"
#include "p2p_protocol/gpu_records.hpp"

namespace zurera {

struct AdvertisedModels {
  std::vector<nlohmann::json> entries;
  std::vector<std::string> names;
};

// From a snapshot's entries (a listing's or the catalogue's): the loaded,
// non-blank, not hidden models of servers that advertise to the network.
AdvertisedModels collect_model_names(const std::vector<nlohmann::json>& entries, const ClientConfig& config);

bool keep_advertised_model(const nlohmann::json& entry, const std::unordered_set<std::string>& hidden,
                           const std::unordered_set<std::string>& excluded_servers);

// The text "name" of each object, in order; others skipped.
std::vector<std::string> collect_json_names(const std::vector<nlohmann::json>& values);

// 64 lower-case hex digits: SHA-256 of {"gpu_host":...,"models":[...]} written
// compactly with every object's keys in ascending byte order.
std::string advertised_models_with_gpu(const std::vector<nlohmann::json>& entries,
                                       const std::optional<GpuHostStatus>& gpu_status);

}  // namespace zurera
