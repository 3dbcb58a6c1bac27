#include "api/model_actions.hpp"

#include <nlohmann/json.hpp>
#include <tuple>

#include "api/registry_resync.hpp"
#include "gpu/probe_mode.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_backend/model_capabilities.hpp"
#include "llm_backend/model_delete.hpp"
#include "llm_backend/model_listing.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "network/catalog_entry.hpp"
#include "platform/core/text.hpp"
#include "platform/http/url.hpp"
#include "tx_db/server_secrets.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kCellKind = "devavizid-urod";
// How long a model stays in memory after a load.
constexpr std::string_view kLoadKeepAlive = "30m";

ModelActionOutcome failed(unsigned status, std::string message) {
  return {status, std::move(message)};
}

// The first catalogue entry of that name, copied.
std::optional<Json> catalogue_entry(const ClientApiContext& context, const std::string& name) {
  return context.peer_state->with([&](PeerStateRecord& peer) -> std::optional<Json> {
    if (!peer.local_catalog) return std::nullopt;
    for (const Json& entry : peer.local_catalog->entries) {
      const auto it = entry.find("name");
      if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == name) return entry;
    }
    return std::nullopt;
  });
}

// The model's capabilities: its entry's stored /api/show reply, else asked of its server.
asio::awaitable<Json> show_info(const std::optional<Json>& entry, const LlmBackend& backend,
                                const std::string& name) {
  if (entry) {
    if (const auto it = entry->find("_show_info"); it != entry->end()) co_return *it;
  }
  auto shown = co_await show_model(backend.client(), backend.base_url(), name);
  co_return shown ? std::move(*shown) : Json();
}

asio::awaitable<ModelActionOutcome> after_success(const ClientApiContext& context) {
  co_await resync_llm_registry(context);
  co_return ModelActionOutcome{};
}

asio::awaitable<ModelActionOutcome> ollama_action(const ClientApiContext& context, const std::string& name,
                                                  const std::optional<Json>& entry, ModelAction action) {
  const SharedBackend backend = context.llm_registry->find_backend_for_model(name);
  if (!backend) co_return failed(400, model_not_hosted_text(name));
  if (!backend->is_ollama()) {
    co_return failed(400, "Model '" + platform::core::quoted_excerpt(name) +
                              "' is on a server that is not an Ollama server");
  }

  Result<http::ClientResponse> reply = fail("");
  std::string what;
  if (action == ModelAction::remove) {
    auto deleted = co_await delete_backend_model(*backend, name);
    reply = Result<http::ClientResponse>(std::move(deleted));
    what = "Ollama delete failed: ";
  } else {
    const bool load = action == ModelAction::load;
    const Json info = co_await show_info(entry, *backend, name);
    const bool embed = is_embedding_only_model(info);
    if (!embed && !supports_completion(info)) {
      co_return failed(400, load ? name + " is an embedding model — use /api/embed, not chat generation"
                                 : name + " does not support generate unload");
    }
    Json body{{"model", name}};
    if (load) {
      body["keep_alive"] = std::string(kLoadKeepAlive);
    } else {
      body["keep_alive"] = 0;
    }
    if (embed) {
      body["input"] = ".";
    } else {
      body["prompt"] = ".";
      body["stream"] = false;
    }
    const std::string path = embed ? "/api/embed" : "/api/generate";
    auto posted = co_await post_backend_json(*backend, path, body.dump(), LlmWork::model_change);
    reply = Result<http::ClientResponse>(std::move(posted));
    what = embed ? (load ? "Ollama embed load failed: " : "Ollama embed unload failed: ")
                 : (load ? "Ollama load failed: " : "Ollama unload failed: ");
  }
  if (!reply) co_return failed(502, reply.error());
  if (!reply->ok()) co_return failed(502, what + http::status_text(reply->status) + " " + reply->body);
  co_return co_await after_success(context);
}

asio::awaitable<ModelActionOutcome> cell_action(const ClientApiContext& context, const std::string& name,
                                                const Json& entry, ModelAction action) {
  const std::string* server_id = text_member(entry, "_source_server");
  if (!server_id) co_return failed(400, "Missing devavizid-urod source server id");
  const std::string* source_url = text_member(entry, "_source_url");
  if (!source_url) co_return failed(400, "Missing devavizid-urod source URL");

  // The catalogue shows a URL without its credentials; the request goes to
  // the server's URL as stored, credentials and all.
  const auto [peer_id, service_id, stored_url] = context.config->read([&](const ClientConfig& config) {
    std::string url = *source_url;
    for (const LlmServerEntry& server : config.llm_servers) {
      if (server.id == *server_id && http::redact_url_userinfo(server.url) == *source_url) url = server.url;
    }
    return std::tuple{config.peer_id, config.service_id, std::move(url)};
  });
  auto token = co_await tx_db_get_admin_token(context.tx_db, *server_id, peer_id, service_id);
  if (!token) co_return failed(502, token.error());

  http::ClientRequest request;
  request.method = "POST";
  const char* verb = action == ModelAction::load     ? "load"
                     : action == ModelAction::unload ? "unload"
                                                     : "delete";
  request.url = trim_trailing_slashes(stored_url) + "/zurera/v1/models/" + verb;
  if (action != ModelAction::unload) {
    request.headers.set("Content-Type", "application/json");
    request.body = (action == ModelAction::load ? Json{{"model", name}} : Json{{"filename", name}}).dump();
  }
  apply_bearer_auth(request.headers, *token);
  if (action != ModelAction::remove) mark_llm_work(request, LlmWork::model_change);
  const http::Client client = context.llm_http->get();
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return failed(502, reply.error());
  if (!reply->ok()) {
    co_return failed(502,
                     "Devavizid-urod action failed: " + http::status_text(reply->status) + " " + reply->body);
  }
  (void)co_await rebuild_model_catalog(*context.llm_registry, gpu_probe_mode());
  co_return ModelActionOutcome{};
}

}  // namespace

asio::awaitable<ModelActionOutcome> manage_backend_model(const ClientApiContext& context, std::string name,
                                                         ModelAction action) {
  const std::optional<Json> entry = catalogue_entry(context, name);
  if (entry) {
    if (const std::string* kind = text_member(*entry, "_source_kind"); kind && *kind == kCellKind) {
      co_return co_await cell_action(context, name, *entry, action);
    }
  }
  co_return co_await ollama_action(context, name, entry, action);
}

}  // namespace zurera
