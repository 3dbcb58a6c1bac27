/*
 * Filters model entries down to those fit to advertise, and condenses an advertisement into a
 * hash. collect_model_names builds the two exclusion sets once from the configuration and lets
 * keep_advertised_model judge each entry against them. The hash covers the entries together with
 * the GPU record, so a change in either gives a new fingerprint.
 */
#include "llm_backend/advertised_models.hpp"

#include "p2p_protocol/gpu_wire.hpp"
#include "platform/core/text.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"

namespace zurera {

using nlohmann::json;

AdvertisedModels collect_model_names(const std::vector<json>& entries, const ClientConfig& config) {
  std::unordered_set<std::string> excluded;
  for (const LlmServerEntry& server : config.llm_servers) {
    if (!server.advertise_to_cluster) excluded.insert(server.id);
  }
  const std::unordered_set<std::string> hidden(config.hidden_models.begin(), config.hidden_models.end());
  AdvertisedModels out;
  for (const json& entry : entries) {
    if (keep_advertised_model(entry, hidden, excluded)) out.entries.push_back(entry);
  }
  // Each kept entry has a text name, so none is skipped here and names[i] belongs to entries[i].
  out.names = collect_json_names(out.entries);
  return out;
}

bool keep_advertised_model(const json& entry, const std::unordered_set<std::string>& hidden,
                           const std::unordered_set<std::string>& excluded_servers) {
  if (!entry.is_object()) return false;
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return false;
  const auto& name_text = name->get_ref<const std::string&>();
  // Hidden names are matched exactly, without trimming or case folding.
  if (!name_text.empty() && !hidden.empty() && hidden.contains(name_text)) return false;
  const auto source = entry.find("_source_server");
  // Only a text server id found in the excluded set rejects the entry; one with no
  // "_source_server" passes this test.
  if (source != entry.end() && source->is_string() && excluded_servers.contains(source->get<std::string>())) {
    return false;
  }
  if (platform::core::trim_unicode(name_text).empty()) return false;
  const auto status = entry.find("_status");
  if (status == entry.end() || !status->is_object()) return false;
  const auto loaded = status->find("loaded");
  // Only a JSON boolean true counts as loaded: a missing status, a 1 or the text "true" keeps the
  // model out.
  return loaded != status->end() && loaded->is_boolean() && loaded->get<bool>();
}

std::vector<std::string> collect_json_names(const std::vector<json>& values) {
  std::vector<std::string> names;
  for (const json& value : values) {
    if (!value.is_object()) continue;
    const auto name = value.find("name");
    if (name != value.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::string advertised_models_with_gpu(const std::vector<json>& entries,
                                       const std::optional<GpuHostStatus>& gpu) {
  // Without a GPU record the key stays in the advert with the value null.
  json gpu_host = nullptr;
  if (gpu) {
    std::string text;
    serialize_gpu_host_status(*gpu, text);
    // Parsing the serialized record back into a json value puts its keys in the same sorted order
    // as the rest.
    gpu_host = json::parse(text, nullptr, false);
  }
  // nlohmann::json keeps object keys sorted, so dump() is already in byte order.
  const json advert{{"gpu_host", std::move(gpu_host)}, {"models", entries}};
  // The replace handler turns invalid UTF-8 in an entry into U+FFFD, where the default one would
  // throw. Arrays keep their order, so the same models listed in another order hash differently.
  const std::string text = advert.dump(-1, ' ', false, json::error_handler_t::replace);
  return platform::crypto::to_hex(platform::crypto::sha256(std::string_view(text)));
}

}  // namespace zurera
