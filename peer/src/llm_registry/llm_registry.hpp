#pragma once
// The LLM registry: the attached servers with their ready-made backends, and
// the local model catalogue assembled from what they last answered, with an
// index from model name to the server that hosts it.
//
// One std::shared_mutex guards the state. It is held only to copy in or out,
// never across a store job, a network request or any co_await: the writers
// (sync, attach, rebuild, health monitor) build their new state first and swap
// it in under a short write lock.
//
// The registry is the one place that publishes the catalogue: whoever installs
// one whose models changed (a listing of any loop, a health check, a sync)
// calls publish_installed(), and the registry hands it to the peer's
// publisher (the shown copy, the networks' resync) once.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/llm_server_entry.hpp"
#include "llm_backend/backend.hpp"
#include "llm_backend/chat_forward.hpp"
#include "llm_backend/model_listing.hpp"
#include "p2p_protocol/gpu_records.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// The LLM HTTP client shared by the application state and the registry; a
// settings update replaces it. Readers copy the handle.
class LlmClientCell {
 public:
  explicit LlmClientCell(platform::http::Client client) : client_(std::move(client)) {}
  platform::http::Client get() const {
    std::shared_lock lock(mutex_);
    return client_;
  }
  void set(platform::http::Client client) {
    std::unique_lock lock(mutex_);
    client_ = std::move(client);
  }

 private:
  mutable std::shared_mutex mutex_;
  platform::http::Client client_;
};

// A server's stored API key: none when nothing is stored; an error when the
// store fails or the record does not decrypt.
using ApiKeyLookup =
    std::function<boost::asio::awaitable<Result<std::optional<std::string>>>(std::string server_id)>;
// Whether the store holds a secret record for the server.
using SecretPresence = std::function<boost::asio::awaitable<Result<bool>>(std::string server_id)>;

struct LocalCatalog;
// Takes a catalogue whose models changed to every view of it: the peer's
// shown copy, its version, the networks' advertisements. Called outside the
// registry's lock, one call at a time; must not wait.
using CatalogPublisher = std::function<void(const LocalCatalog&)>;

// What the registry needs from the rest of the peer; start-up fills it from
// the application state (see tx_db_registry_secrets in llm_registry_secrets.hpp).
struct LlmRegistryServices {
  std::shared_ptr<LlmClientCell> llm_client;
  ApiKeyLookup api_key;              // empty: no server has a key
  SecretPresence has_api_key;        // empty: false
  SecretPresence has_admin_token;    // empty: false
  GpuToolsProbe gpu_tools;           // empty: listings carry no GPU status
  CatalogPublisher publish_catalog;  // empty: nothing outside the registry follows it
};

// What the last reading of a server's model list found: nothing yet since the
// server was registered (its first listing is still on its way), an answer,
// or no answer.
enum class ServerReach { waiting, answering, failing };

struct ModelCollision {
  std::string name;
  std::string skipped_server;
  bool operator==(const ModelCollision&) const = default;
};
// {"name": ..., "skipped_server": ...}
nlohmann::ordered_json to_json_value(const ModelCollision& collision);

struct LocalCatalog {
  std::vector<nlohmann::json> entries;
  std::vector<std::string> model_names;
  std::optional<GpuHostStatus> gpu_status;
  std::vector<ModelCollision> collisions;
};

struct AttachedServer {
  LlmServerEntry entry;
  std::optional<std::string> engine;
  SharedBackend backend;
  ShowInfoCache show_cache;
  // What the last health check or listing found: whether the server answers.
  bool connected = true;
  ServerReach reach = ServerReach::waiting;
  // Why the last listing found no answer (reach failing).
  std::string failure;
  // The last listing that answered. The catalogue holds it while reach is
  // answering; its names still say what the server held once it fails.
  std::optional<ModelListing> listing;
  // What the health monitor's last check found (none before its first):
  // unlike `connected`, a listing never writes it. A server whose check
  // failed lends nothing until it passes again.
  std::optional<bool> healthy;
  // Moves on whenever what was sent to the server before is no news of it
  // (start_listing_afresh): a listing sent in an earlier epoch (during a
  // hang, say) decides nothing when it ends.
  std::uint64_t listing_epoch = 0;
  // The server's listings on their way that were sent in this epoch. A
  // rebuild beside the loops starts none of its own while one is: that one's
  // answer goes into the catalogue for all of them.
  int listings_on_way = 0;
  // Whether the console has said that the server answers but lists no
  // models, since it last listed some or failed its health check.
  bool told_lists_nothing = false;
  // The models a listing took out of what the server lends (said on the
  // console), until a listing brings them back (said too).
  std::vector<std::string> withdrawn_by_listing;
};

// Whether the server's models are in the catalogue: its last listing answered
// and its health check passes (or has not run yet).
inline bool lends(const AttachedServer& server) {
  return server.reach == ServerReach::answering && server.listing && server.healthy.value_or(true);
}

// Whether two entries name the same server (its URL and kind): another server
// under the same id is a new one, of which nothing is known yet.
inline bool same_server(const LlmServerEntry& a, const LlmServerEntry& b) {
  return a.url == b.url && a.kind == b.kind;
}

// A server just registered: connected, nothing heard from it yet.
inline AttachedServer registered_server(LlmServerEntry entry, std::optional<std::string> engine,
                                        SharedBackend backend) {
  AttachedServer server;
  server.entry = std::move(entry);
  server.engine = std::move(engine);
  server.backend = std::move(backend);
  return server;
}

// The server came back from a failed health check, or another server took its
// id: the listings sent to it before decide nothing, and it is listed afresh.
inline void start_listing_afresh(AttachedServer& server) {
  ++server.listing_epoch;
  server.listings_on_way = 0;
}

struct LlmRegistryState {
  std::optional<LocalCatalog> catalog;
  // Moves on with every installed catalogue whose models differ from the one
  // before it (the first one included).
  std::uint64_t catalog_version = 0;
  std::unordered_map<std::string, AttachedServer> servers;
  std::unordered_map<std::string, std::string> model_index;
};

class LlmRegistry {
 public:
  explicit LlmRegistry(LlmRegistryServices services);

  const LlmRegistryServices& services() const { return services_; }

  std::optional<LocalCatalog> catalog_snapshot() const;
  SharedBackend find_backend_for_model(const std::string& model) const;
  SharedBackend backend_for_server(const std::string& server_id) const;
  std::optional<std::string> server_engine(const std::string& server_id) const;
  std::size_t attached_server_count() const;
  SharedBackend default_backend() const;
  SharedBackend default_ollama_backend() const;
  SharedBackend ollama_backend_for_model(const std::string& model) const;

  // Runs fn on the state under the read or the write lock. fn must not wait.
  template <typename F>
  auto read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return fn(static_cast<const LlmRegistryState&>(state_));
  }
  template <typename F>
  auto write(F&& fn) {
    std::unique_lock lock(mutex_);
    return fn(state_);
  }

  // Hands the installed catalogue to the publisher when its version moved on
  // since the last one published. Every writer that installs a catalogue
  // calls it after its write: the publisher always ends with the newest.
  void publish_installed();

 private:
  LlmRegistryServices services_;
  mutable std::shared_mutex mutex_;
  LlmRegistryState state_;
  // Held while publishing (never with mutex_ held): one publication at a time.
  std::mutex publish_mutex_;
  std::uint64_t published_version_ = 0;
};

using SharedLlmRegistry = std::shared_ptr<LlmRegistry>;

// The registered servers in ascending `order` (stable over the map's order).
std::vector<const AttachedServer*> servers_by_order(const LlmRegistryState& state);

// Empty catalogue (absent), no servers, no index.
SharedLlmRegistry new_llm_registry(LlmRegistryServices services);

// map[name] = "_source_server" for every entry with both as texts (last wins).
void model_source_pairs(const std::vector<nlohmann::json>& entries,
                        std::unordered_map<std::string, std::string>& index);

// "openai", "custom" or "customendpoint" in any letter case.
bool uses_openai_api(std::string_view kind);

// "No attached server hosts model '{}'" (the name as quoted_excerpt gives it).
std::string model_not_hosted_text(std::string_view model);
// How that text begins, whatever the model.
inline constexpr std::string_view kModelNotHostedStart = "No attached server hosts model '";

// An inference request of a peer, sent to the server that hosts the model
// (see the backend form of forward_chat_completion); never to another server,
// which would answer with another model (many OpenAI-compatible servers serve
// their one model whatever a request names): model_not_hosted_text when none
// hosts it, "backend not configured" when no server is attached.
boost::asio::awaitable<Result<ForwardedChat>> forward_chat_completion(const LlmRegistry& registry,
                                                                      std::string path, std::string model,
                                                                      const nlohmann::json& body);

}  // namespace zurera
