/*
 * Answers lookups on the attached servers and forwards a peer's chat to the one that hosts its
 * model. Lookups run under the read lock and return copies, so a backend handle can be used after
 * the lock is released. A model name leads through model_index to a server id, and that id through
 * servers to a backend. Writers install a catalogue first and then call publish_installed, which
 * compares versions to decide whether to send it out.
 */
#include "llm_registry/llm_registry.hpp"

#include <algorithm>

#include "platform/core/case_mapping.hpp"
#include "platform/core/text.hpp"

namespace zurera {

// The pointers lead into state.servers, so they must not outlive the lock the caller reads under.
// Servers of equal order keep the unordered map's sequence, which is not fixed.
std::vector<const AttachedServer*> servers_by_order(const LlmRegistryState& state) {
  std::vector<const AttachedServer*> sorted;
  sorted.reserve(state.servers.size());
  for (const auto& [id, server] : state.servers) sorted.push_back(&server);
  std::stable_sort(sorted.begin(), sorted.end(), [](const AttachedServer* a, const AttachedServer* b) {
    return a->entry.order < b->entry.order;
  });
  return sorted;
}

nlohmann::ordered_json to_json_value(const ModelCollision& collision) {
  return nlohmann::ordered_json{{"name", collision.name}, {"skipped_server", collision.skipped_server}};
}

LlmRegistry::LlmRegistry(LlmRegistryServices services) : services_(std::move(services)) {
  if (!services_.llm_client)
    services_.llm_client = std::make_shared<LlmClientCell>(*platform::http::Client::create());
}

SharedLlmRegistry new_llm_registry(LlmRegistryServices services) {
  return std::make_shared<LlmRegistry>(std::move(services));
}

// publish_mutex_ also guards published_version_, which is why a shared lock on the state is enough
// to write it here. If two writers install versions 4 and 5 before either publishes, the first
// call sends 5 and the second finds 5 already published. The publisher must not call this method
// itself, since the mutex is not recursive.
void LlmRegistry::publish_installed() {
  std::lock_guard publishing(publish_mutex_);
  auto installed = read([&](const LlmRegistryState& s) -> std::optional<LocalCatalog> {
    if (!s.catalog || s.catalog_version == published_version_) return std::nullopt;
    published_version_ = s.catalog_version;
    return s.catalog;
  });
  // The read lock is released by now, so the publisher may read the registry.
  if (installed && services_.publish_catalog) services_.publish_catalog(*installed);
}

std::optional<LocalCatalog> LlmRegistry::catalog_snapshot() const {
  return read([](const LlmRegistryState& s) { return s.catalog; });
}

SharedBackend LlmRegistry::find_backend_for_model(const std::string& model) const {
  return read([&](const LlmRegistryState& s) -> SharedBackend {
    const auto id = s.model_index.find(model);
    if (id == s.model_index.end()) return nullptr;
    const auto server = s.servers.find(id->second);
    // An index entry whose server is gone gives null, just as an unknown model does.
    return server == s.servers.end() ? nullptr : server->second.backend;
  });
}

SharedBackend LlmRegistry::backend_for_server(const std::string& server_id) const {
  return read([&](const LlmRegistryState& s) -> SharedBackend {
    const auto server = s.servers.find(server_id);
    return server == s.servers.end() ? nullptr : server->second.backend;
  });
}

std::optional<std::string> LlmRegistry::server_engine(const std::string& server_id) const {
  return read([&](const LlmRegistryState& s) -> std::optional<std::string> {
    const auto server = s.servers.find(server_id);
    return server == s.servers.end() ? std::nullopt : server->second.engine;
  });
}

std::size_t LlmRegistry::attached_server_count() const {
  return read([](const LlmRegistryState& s) { return s.servers.size(); });
}

SharedBackend LlmRegistry::default_backend() const {
  return read([](const LlmRegistryState& s) -> SharedBackend {
    const auto sorted = servers_by_order(s);
    return sorted.empty() ? nullptr : sorted.front()->backend;
  });
}

SharedBackend LlmRegistry::default_ollama_backend() const {
  return read([](const LlmRegistryState& s) -> SharedBackend {
    for (const AttachedServer* server : servers_by_order(s)) {
      if (server->backend && server->backend->is_ollama()) return server->backend;
    }
    return nullptr;
  });
}

SharedBackend LlmRegistry::ollama_backend_for_model(const std::string& model) const {
  if (auto backend = find_backend_for_model(model); backend && backend->is_ollama()) return backend;
  // A model hosted by another kind of server, or by none, gets the first Ollama server by order,
  // so the result need not host the model.
  return default_ollama_backend();
}

void model_source_pairs(const std::vector<nlohmann::json>& entries,
                        std::unordered_map<std::string, std::string>& index) {
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    const auto source = entry.find("_source_server");
    if (name == entry.end() || source == entry.end() || !name->is_string() || !source->is_string()) continue;
    // Entries are added to what index already holds: "a" from s1 and then "a" from s2 leaves "a"
    // at s2.
    index[name->get<std::string>()] = source->get<std::string>();
  }
}

bool uses_openai_api(std::string_view kind) {
  const std::string word = platform::core::unicode_lower(kind);
  return word == "openai" || word == "custom" || word == "customendpoint";
}

std::string model_not_hosted_text(std::string_view model) {
  return std::string(kModelNotHostedStart) + platform::core::quoted_excerpt(model) + "'";
}

// body is taken by reference, so the caller must keep it alive until the awaited call ends.
boost::asio::awaitable<Result<ForwardedChat>> forward_chat_completion(const LlmRegistry& registry,
                                                                      std::string path, std::string model,
                                                                      const nlohmann::json& body) {
  SharedBackend backend = registry.find_backend_for_model(model);
  // With no default backend either, the null handle goes on to the backend form, which gives the
  // error for that case.
  if (!backend && registry.default_backend()) co_return fail(model_not_hosted_text(model));
  co_return co_await forward_chat_completion(std::move(backend), std::move(path), std::move(model), body);
}

}  // namespace zurera
