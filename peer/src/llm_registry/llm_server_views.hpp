#pragma once
// The registry side of the client API's LLM server routes: adding an entry,
// attaching one server, and the server views shown after every change.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_config.hpp"
#include "llm_registry/llm_registry.hpp"

namespace zurera {

struct LlmServerView {
  std::string id;
  std::string kind;
  std::string url;
  std::optional<std::string> label;
  bool attached = false;
  bool connected = false;
  std::uint32_t order = 0;
  std::string source;
  std::uint64_t model_count = 0;
  bool has_api_key = false;
  bool has_admin_token = false;
  std::optional<std::string> api_type;
  std::vector<CustomModelEntry> models;
  bool advertise_to_cluster = true;
  std::optional<std::string> inference_engine;
  std::string catalog_source;
  // True while the server, attached, has not been heard from yet: its first
  // model listing is on its way (never connected meanwhile); else absent.
  std::optional<bool> waiting;
};
// Keys in field order; "label" null when absent; "api_type" and
// "inference_engine" left out when absent, "waiting" (true) only while waiting.
nlohmann::ordered_json to_json_value(const LlmServerView& view);

// One entry of the model hub search's reply (a bare array of these).
struct HfCatalogEntry {
  std::string name;
  std::optional<std::string> description;
  std::string repo;  // the hub repository id
  std::vector<std::string> quants;
  std::string default_quant;
  std::string catalog;  // the hub search fills "huggingface"
};
// Keys in field order; "description" null when absent.
nlohmann::ordered_json to_json_value(const HfCatalogEntry& entry);

// One more than the highest order among the attached entries; 0 when none is attached.
std::uint32_t next_server_order(const ClientConfig& config);

// Adds the candidate (canonical kind, URL without trailing "/", fresh id, next
// order after the attached entries, not attached) unless an entry with the same
// kind and URL exists; the id of the new or existing entry.
std::string new_server_entry(ClientConfig& config, LlmServerEntry candidate);

// Checks, builds the backend, checks health, marks the entry attached and
// registers it connected. Changes nothing on failure.
boost::asio::awaitable<Result<void>> attach_llm_server(LlmRegistry& registry, ClientConfig& config,
                                                       std::string server_id);

// Re-probes attached inference cells that have no engine yet.
boost::asio::awaitable<Result<void>> refresh_cell_engines(LlmRegistry& registry, const ClientConfig& config);

// One view per configured server, sorted by order (stable).
boost::asio::awaitable<std::vector<LlmServerView>> llm_server_views(LlmRegistry& registry,
                                                                    const ClientConfig& config);

// "ollama" or "huggingface".
std::string catalog_source_for_server(std::string_view kind, const std::optional<std::string>& engine,
                                      bool ollama_backend);

}  // namespace zurera
