/*
 * Adds LLM servers to the configuration, attaches them to the registry, and builds the list of
 * servers shown to clients. A new entry starts detached; attaching it builds and checks a backend
 * before the configuration and then the registry are changed. The views join three sources:
 * configuration entries, a snapshot of registry state, and the secret presence probes. Slow work
 * such as probes and store reads runs outside the registry lock, so state is looked up again after
 * it.
 */
#include "llm_registry/llm_server_views.hpp"

#include <algorithm>
#include <utility>

#include "config/client_config_json.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

// Detached entries do not count: attached orders 0 and 4 beside a detached 9 give 5, and with
// nothing attached the result is 0.
std::uint32_t next_server_order(const ClientConfig& config) {
  std::optional<std::uint32_t> largest;
  for (const LlmServerEntry& entry : config.llm_servers) {
    if (entry.attached && (!largest || entry.order > *largest)) largest = entry.order;
  }
  return largest ? static_cast<std::uint32_t>(*largest + 1U) : 0U;
}

namespace {

// The pointer goes into the configuration's own vector, so adding or removing an entry may
// invalidate it.
LlmServerEntry* find_entry(ClientConfig& config, const std::string& id) {
  for (LlmServerEntry& entry : config.llm_servers) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// A missing probe and a failed read both count as no secret, so one unreadable entry does not fail
// the whole list.
boost::asio::awaitable<bool> has_secret(const SecretPresence& presence, const std::string& id) {
  if (!presence) co_return false;
  auto found = co_await presence(id);
  co_return found&&* found;
}

}  // namespace

// A missing label is written as null, whereas api_type, inference_engine and waiting are left out
// when unset.
nlohmann::ordered_json to_json_value(const LlmServerView& v) {
  nlohmann::ordered_json out;
  out["id"] = v.id;
  out["kind"] = v.kind;
  out["url"] = v.url;
  out["label"] = v.label ? nlohmann::ordered_json(*v.label) : nlohmann::ordered_json(nullptr);
  out["attached"] = v.attached;
  out["connected"] = v.connected;
  out["order"] = v.order;
  out["source"] = v.source;
  out["model_count"] = v.model_count;
  out["has_api_key"] = v.has_api_key;
  out["has_admin_token"] = v.has_admin_token;
  if (v.api_type) out["api_type"] = *v.api_type;
  // Goes through text so that the models take the form their own writer gives them, inside an
  // ordered tree.
  out["models"] = nlohmann::ordered_json::parse(platform::json::write(v.models));
  out["advertise_to_cluster"] = v.advertise_to_cluster;
  if (v.inference_engine) out["inference_engine"] = *v.inference_engine;
  out["catalog_source"] = v.catalog_source;
  if (v.waiting) out["waiting"] = *v.waiting;
  return out;
}

nlohmann::ordered_json to_json_value(const HfCatalogEntry& e) {
  nlohmann::ordered_json out;
  out["name"] = e.name;
  out["description"] =
      e.description ? nlohmann::ordered_json(*e.description) : nlohmann::ordered_json(nullptr);
  out["repo"] = e.repo;
  out["quants"] = e.quants;
  out["default_quant"] = e.default_quant;
  out["catalog"] = e.catalog;
  return out;
}

std::string new_server_entry(ClientConfig& config, LlmServerEntry candidate) {
  const std::string kind = canonical_llm_kind(candidate.kind);
  const std::string url = trim_trailing_slashes(candidate.url);
  for (const LlmServerEntry& entry : config.llm_servers) {
    if (entry.kind == kind && entry.url == url) return entry.id;
  }
  LlmServerEntry entry;
  entry.id = platform::json::Uuid::random_v4().to_string();
  entry.kind = kind;
  entry.url = url;
  entry.label = std::move(candidate.label);
  entry.attached = false;
  // Provisional, as detached entries are not counted. With attached orders 0 and 1, two new
  // entries both get 2; attaching them in turn gives 2 and 3.
  entry.order = next_server_order(config);
  entry.source = std::move(candidate.source);
  entry.apiType = std::move(candidate.apiType);
  entry.models = std::move(candidate.models);
  entry.advertise_to_cluster = true;
  config.llm_servers.push_back(entry);
  return entry.id;
}

// A failed attach or health check returns before anything is changed. The configuration is changed
// in memory only, and the catalogue is left as it is.
boost::asio::awaitable<Result<void>> attach_llm_server(LlmRegistry& registry, ClientConfig& config,
                                                       std::string server_id) {
  const LlmServerEntry* found = find_entry(config, server_id);
  if (!found) co_return fail("server not found");
  // A copy, because the coroutine suspends below and the vector behind the pointer may change
  // meanwhile.
  LlmServerEntry copy = *found;
  auto attached = co_await attach_server_entry(registry, copy);
  if (!attached) co_return fail(attached.error());
  if (auto healthy = co_await check_backend_health(*attached->backend); !healthy)
    co_return fail(healthy.error());

  // The configuration may only be changed by the caller's task; look the entry up again.
  LlmServerEntry* entry = find_entry(config, server_id);
  if (!entry) co_return fail("server not found");
  // Attaching an attached server again keeps its place in the order and just renews its backend.
  if (!entry->attached) {
    entry->order = next_server_order(config);
    entry->attached = true;
  }
  AttachedServer server =
      registered_server(*entry, std::move(attached->engine), std::move(attached->backend));
  registry.write(
      [&](LlmRegistryState& state) { state.servers.insert_or_assign(server_id, std::move(server)); });
  co_return Result<void>{};
}

// Handles attached cells that are registered but have no known engine yet. The first attach error
// ends the pass: cells already updated keep their engine, and the rest stay pending for the next
// call.
boost::asio::awaitable<Result<void>> refresh_cell_engines(LlmRegistry& registry, const ClientConfig& config) {
  const auto pending = registry.read([&](const LlmRegistryState& state) {
    std::vector<LlmServerEntry> entries;
    for (const LlmServerEntry& entry : config.llm_servers) {
      if (!entry.attached || !is_devavizid_urod_kind(entry.kind)) continue;
      const auto it = state.servers.find(entry.id);
      if (it != state.servers.end() && !it->second.engine) entries.push_back(entry);
    }
    return entries;
  });
  for (const LlmServerEntry& entry : pending) {
    auto attached = co_await attach_server_entry(registry, entry);
    if (!attached) co_return fail(attached.error());
    // Without an engine the rebuilt backend is dropped and the registered one stays.
    if (!attached->engine) continue;
    registry.write([&](LlmRegistryState& state) {
      // The server may have been removed while the probe ran without the lock; it must not be put
      // back.
      const auto it = state.servers.find(entry.id);
      if (it == state.servers.end()) return;
      it->second.backend = std::move(attached->backend);
      it->second.engine = std::move(attached->engine);
    });
  }
  co_return Result<void>{};
}

// The snapshot and the configuration are paired by index, so the server list must not change while
// this coroutine is suspended.
boost::asio::awaitable<std::vector<LlmServerView>> llm_server_views(LlmRegistry& registry,
                                                                    const ClientConfig& config) {
  (void)co_await refresh_cell_engines(registry, config);
  struct Known {
    bool registered = false;
    bool connected = false;
    bool waiting = false;
    bool ollama = false;
    std::optional<std::string> engine;
    std::uint64_t model_count = 0;
  };
  // Copy what the views need under a short read lock; the store is read afterwards.
  const auto known = registry.read([&](const LlmRegistryState& state) {
    std::vector<Known> out;
    for (const LlmServerEntry& entry : config.llm_servers) {
      Known k;
      if (const auto it = state.servers.find(entry.id); it != state.servers.end()) {
        k.registered = true;
        k.waiting = it->second.reach == ServerReach::waiting;
        // The connected flag may still date from an earlier server under this id, so waiting
        // overrides it.
        k.connected = it->second.connected && !k.waiting;
        k.ollama = it->second.backend && it->second.backend->is_ollama();
        k.engine = it->second.engine;
      }
      // The merge keeps a model name for the first server only. If A lists x and y, and B after it
      // lists y and z, A counts 2 and B counts 1.
      if (entry.attached && state.catalog) {
        for (const auto& e : state.catalog->entries) {
          const auto source = e.find("_source_server");
          if (source != e.end() && source->is_string() && source->get_ref<const std::string&>() == entry.id) {
            ++k.model_count;
          }
        }
      }
      out.push_back(std::move(k));
    }
    return out;
  });
  std::vector<LlmServerView> views;
  for (std::size_t i = 0; i < config.llm_servers.size(); ++i) {
    const LlmServerEntry& e = config.llm_servers[i];
    const Known& k = known[i];
    LlmServerView v;
    v.id = e.id;
    v.kind = e.kind;
    // Shown to the page and any local client: never the credentials a URL may carry.
    v.url = platform::http::redact_url_userinfo(e.url);
    v.label = e.label;
    v.attached = e.attached;
    v.connected = e.attached && k.connected;
    v.order = e.order;
    v.source = e.source;
    // A detached server has no share in the catalogue, so its configured models are counted
    // instead.
    v.model_count = e.attached ? k.model_count : e.models.size();
    v.has_api_key = co_await has_secret(registry.services().has_api_key, e.id);
    v.has_admin_token = co_await has_secret(registry.services().has_admin_token, e.id);
    v.api_type = e.apiType;
    v.models = e.models;
    v.advertise_to_cluster = e.advertise_to_cluster;
    v.inference_engine = k.engine;
    v.catalog_source = catalog_source_for_server(e.kind, k.engine, k.ollama);
    if (e.attached && k.waiting) v.waiting = true;
    views.push_back(std::move(v));
  }
  // Detached entries can share an order value; the stable sort keeps those in configuration order.
  std::stable_sort(views.begin(), views.end(),
                   [](const LlmServerView& a, const LlmServerView& b) { return a.order < b.order; });
  co_return views;
}

// For a cell the probed engine decides, and the backend's type is used only while no engine is
// known. Other kinds, custom endpoints included, give "ollama".
std::string catalog_source_for_server(std::string_view kind, const std::optional<std::string>& engine,
                                      bool ollama_backend) {
  if (!is_devavizid_urod_kind(kind)) return "ollama";
  if (engine) return *engine == "ollama" ? "ollama" : "huggingface";
  return ollama_backend ? "ollama" : "huggingface";
}

}  // namespace zurera
