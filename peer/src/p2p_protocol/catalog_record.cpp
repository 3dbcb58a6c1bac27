/*
 * Reduces local model entries to the smaller form put into catalog records. Each entry is rebuilt
 * from an empty object by copying known keys, so whatever else the local list carries stays out of
 * the announcement.
 */
#include "p2p_protocol/catalog_record.hpp"

#include <array>
#include <string_view>

#include "platform/json/json_value.hpp"

namespace zurera {
namespace {

constexpr std::array<std::string_view, 6> kDetailKeys = {
    "parameter_size", "quantization_level", "family", "families", "format", "parent_model"};

Json copy_or(const Json& object, std::string_view key, Json fallback) {
  const Json* v = json_member(object, key);
  return v ? *v : fallback;
}

}  // namespace

std::optional<Json> compact_catalog_model_entry(const Json& local_entry) {
  const Json* name = json_member(local_entry, "name");
  if (!name || !name->is_string()) return std::nullopt;

  Json entry = Json::object();
  entry["name"] = *name;

  // When a status exists, its three keys are written whatever it holds: a missing loaded becomes
  // false and a missing percentage becomes null.
  if (const Json* status = json_member(local_entry, "_status")) {
    entry["_status"] = Json{{"loaded", copy_or(*status, "loaded", false)},
                            {"cpu_pct", copy_or(*status, "cpu_pct", nullptr)},
                            {"gpu_pct", copy_or(*status, "gpu_pct", nullptr)}};
  }
  if (const Json* details = json_member(local_entry, "details"); details && details->is_object()) {
    Json kept = Json::object();
    for (const auto key : kDetailKeys) {
      if (const Json* v = json_member(*details, key)) kept[std::string(key)] = *v;
    }
    // Details with none of the known keys are left out rather than sent as an empty object.
    if (!kept.empty()) entry["details"] = std::move(kept);
  }
  for (const std::string_view key : {"size", "digest", "modified_at"}) {
    if (const Json* v = json_member(local_entry, key)) entry[std::string(key)] = *v;
  }
  return entry;
}

std::vector<Json> catalog_models_from_local(const Json& local_models) {
  std::vector<Json> models;
  // Input that is not an array, null included, gives an empty list rather than an error.
  if (!local_models.is_array()) return models;
  for (const auto& local : local_models) {
    if (auto entry = compact_catalog_model_entry(local)) models.push_back(std::move(*entry));
  }
  return models;
}

}  // namespace zurera
