#include "api/server_routes.hpp"

#include <algorithm>
#include <expected>

#include "api/body_reading.hpp"
#include "api/client_views.hpp"
#include "api/config_commit.hpp"
#include "api/dashboard.hpp"
#include "api/model_bodies.hpp"
#include "api/registry_resync.hpp"
#include "api/route_binding.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_backend/cell_info.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "llm_registry/llm_server_views.hpp"
#include "platform/core/console.hpp"
#include "platform/http/url.hpp"
#include "tx_db/server_secrets.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
namespace console = platform::core::console;

namespace {

using Context = std::shared_ptr<ClientApiContext>;
// A route's outcome: the committed record, or the reply that ends the route.
using Step = std::expected<ClientConfig, http::Response>;

constexpr std::string_view kServerNotFound = "server not found";
constexpr std::string_view kAdminTokenKindText = "admin token is only supported for devavizid-urod servers";

std::optional<LlmServerEntry> find_server(const ClientConfig& config, const std::string& id) {
  const auto it = std::ranges::find(config.llm_servers, id, &LlmServerEntry::id);
  if (it == config.llm_servers.end()) return std::nullopt;
  return *it;
}

std::optional<LlmServerEntry> stored_server(const ClientApiContext& context, const std::string& id) {
  return context.config->read([&](const ClientConfig& config) { return find_server(config, id); });
}

bool setup_rule(const ClientConfig& config) {
  return config.peer_id && config.service_id && !config.clusters.empty() && has_attached_llm_server(config);
}

asio::awaitable<http::Response> server_list(const ClientApiContext& context) {
  const ClientConfig config = context.config->snapshot();
  const auto views = co_await llm_server_views(*context.llm_registry, config);
  co_return json_reply("{\"servers\":" + platform::json::write(views) + "}");
}

// The backend a health check of a server not yet stored goes through: an
// inference cell is asked for its engine first.
asio::awaitable<LlmBackend> probe_backend(const ClientApiContext& context, const LlmServerEntry& entry,
                                          std::optional<std::string> api_key) {
  platform::http::Client client = context.llm_http->get();
  std::optional<std::string> engine;
  if (is_devavizid_urod_kind(entry.kind)) engine = co_await probe_devavizid_urod_engine(entry.url, client);
  co_return llm_backend_for_engine(entry, engine, std::move(api_key), std::move(client));
}

// The id of the stored entry of that kind and URL, added when there is none.
asio::awaitable<Result<std::string>> store_entry(const ClientApiContext& context,
                                                 const LlmServerEntry& candidate) {
  std::string id;
  const auto add_entry = [&](ClientConfig& config) {
    id = new_server_entry(config, candidate);
    return true;
  };
  if (auto added = co_await commit_config(context, add_entry); !added) co_return fail(added.error());
  co_return id;
}

// Builds the stored server's backend with its stored secrets, checks its
// health, then marks it attached (a newly attached entry takes the next order)
// and recomputes the setup flag. The registry follows in the caller's re-sync.
asio::awaitable<Step> attach_stored_server(const ClientApiContext& context, const std::string& id) {
  const auto entry = stored_server(context, id);
  if (!entry) co_return std::unexpected(plain_error_response(502, std::string(kServerNotFound)));
  auto attached = co_await attach_server_entry(*context.llm_registry, *entry);
  if (!attached) co_return std::unexpected(plain_error_response(502, attached.error()));
  if (auto healthy = co_await check_backend_health(*attached->backend); !healthy) {
    co_return std::unexpected(plain_error_response(502, healthy.error()));
  }
  const auto mark_attached = [&](ClientConfig& config) {
    const auto it = std::ranges::find(config.llm_servers, id, &LlmServerEntry::id);
    if (it == config.llm_servers.end()) return false;
    if (!it->attached) {
      it->order = next_server_order(config);
      it->attached = true;
    }
    config.setup_complete = setup_rule(config);
    return true;
  };
  auto committed = co_await commit_config(context, mark_attached);
  if (!committed) co_return std::unexpected(plain_error_response(500, committed.error()));
  // Removed while its health was checked.
  if (!*committed) co_return std::unexpected(plain_error_response(502, std::string(kServerNotFound)));
  co_return std::move(**committed);
}

// After an attach: the registry, then the shared setup flag; a set-up peer starts its network.
asio::awaitable<void> after_attach(const ClientApiContext& context, const ClientConfig& committed) {
  co_await resync_llm_registry(context);
  context.setup_complete->store(committed.setup_complete);
  if (committed.setup_complete && context.start_network) context.start_network();
}

enum class SecretKind { api_key, admin_token };

asio::awaitable<Result<void>> store_secret(const ClientApiContext& context, SecretKind kind,
                                           const std::string& id, const std::optional<std::string>& value) {
  const auto [peer_id, service_id] = context.config->read([](const ClientConfig& config) {
    return std::pair{config.peer_id, config.service_id};
  });
  const bool clear = !value || value->empty();
  if (kind == SecretKind::api_key) {
    if (clear) co_return co_await tx_db_delete_api_key(context.tx_db, id);
    co_return co_await tx_db_set_api_key(context.tx_db, id, *value, peer_id, service_id);
  }
  if (clear) co_return co_await tx_db_delete_admin_token(context.tx_db, id);
  co_return co_await tx_db_set_admin_token(context.tx_db, id, *value, peer_id, service_id);
}

// A secret stored for a server that was removed meanwhile is taken out again.
asio::awaitable<bool> secret_owner_remains(const ClientApiContext& context, SecretKind kind,
                                           const std::string& id) {
  if (stored_server(context, id)) co_return true;
  const std::optional<std::string> none;
  (void)co_await store_secret(context, kind, id, none);
  co_return false;
}

asio::awaitable<http::Response> list_servers(Context context, http::Request&) {
  co_return co_await server_list(*context);
}

asio::awaitable<http::Response> select_server(Context context, http::Request& request) {
  auto body = read_json_body<LlmSelectBody>(request);
  if (!body) co_return body.error().response();
  LlmServerEntry candidate;
  candidate.kind = canonical_llm_kind(body->kind);
  candidate.url = trim_trailing_slashes(body->url);
  candidate.source = "scan";
  // No key goes with the first check, whatever is stored.
  const LlmBackend probe = llm_backend_from_entry(candidate, std::nullopt, context->llm_http->get());
  if (auto healthy = co_await check_backend_health(probe); !healthy) {
    co_return plain_error_response(502, "Health check failed: " + healthy.error());
  }
  auto id = co_await store_entry(*context, candidate);
  if (!id) co_return plain_error_response(500, id.error());

  auto attached = co_await attach_stored_server(*context, *id);
  if (!attached) co_return std::move(attached.error());
  co_await after_attach(*context, *attached);
  nlohmann::ordered_json reply{
      {"ok", true}, {"backend", candidate.kind}, {"url", platform::http::redact_url_userinfo(candidate.url)}};
  co_return json_reply(reply.dump());
}

asio::awaitable<http::Response> add_server(Context context, http::Request& request) {
  auto body = read_json_body<AddLlmServerBody>(request);
  if (!body) co_return body.error().response();
  LlmServerEntry candidate;
  candidate.kind = canonical_llm_kind(body->kind);
  candidate.url = trim_trailing_slashes(body->url);
  candidate.label = body->label;
  candidate.source = "manual";
  candidate.apiType = body->api_type;
  candidate.models = body->models.value_or(std::vector<CustomModelEntry>{});
  if (auto valid = validate_custom_models(candidate); !valid)
    co_return plain_error_response(400, valid.error());

  // The key given is the one the server is checked with: some servers list
  // their models only to a caller that holds it.
  std::optional<std::string> api_key;
  if (body->api_key && !body->api_key->empty()) api_key = body->api_key;
  const LlmBackend probe = co_await probe_backend(*context, candidate, api_key);
  if (auto healthy = co_await check_backend_health(probe); !healthy) {
    co_return plain_error_response(502, "Health check failed: " + healthy.error());
  }

  auto id = co_await store_entry(*context, candidate);
  if (!id) co_return plain_error_response(500, id.error());
  if (api_key) {
    if (auto stored = co_await store_secret(*context, SecretKind::api_key, *id, api_key); !stored) {
      co_return plain_error_response(500, stored.error());
    }
    (void)co_await secret_owner_remains(*context, SecretKind::api_key, *id);
  }
  co_return co_await server_list(*context);
}

asio::awaitable<http::Response> attach_server(Context context, http::Request& request) {
  const std::string id(request.param("id"));
  auto attached = co_await attach_stored_server(*context, id);
  if (!attached) co_return std::move(attached.error());
  co_await after_attach(*context, *attached);
  co_return co_await server_list(*context);
}

asio::awaitable<http::Response> detach_server(Context context, http::Request& request) {
  const std::string id(request.param("id"));
  const auto mark_detached = [&](ClientConfig& config) {
    const auto it = std::ranges::find(config.llm_servers, id, &LlmServerEntry::id);
    if (it == config.llm_servers.end()) return false;
    it->attached = false;
    return true;
  };
  auto committed = co_await commit_config(*context, mark_detached);
  if (!committed) co_return plain_error_response(500, committed.error());
  if (!*committed) co_return plain_error_response(400, std::string(kServerNotFound));
  co_await resync_llm_registry(*context);
  co_return co_await server_list(*context);
}

asio::awaitable<http::Response> edit_server(Context context, http::Request& request) {
  auto body = read_json_body<PatchLlmServerBody>(request);
  if (!body) co_return body.error().response();
  const std::string id(request.param("id"));
  bool attached = false;
  const auto edit = [&](ClientConfig& config) {
    const auto it = std::ranges::find(config.llm_servers, id, &LlmServerEntry::id);
    if (it == config.llm_servers.end()) return false;
    if (body->advertise_to_cluster) it->advertise_to_cluster = *body->advertise_to_cluster;
    attached = it->attached;
    return true;
  };
  auto committed = co_await commit_config(*context, edit);
  if (!committed) co_return plain_error_response(500, committed.error());
  if (!*committed) co_return plain_error_response(404, "Server not found");
  if (attached) co_await resync_llm_registry(*context);
  co_return co_await server_list(*context);
}

asio::awaitable<http::Response> remove_server(Context context, http::Request& request) {
  const std::string id(request.param("id"));
  const auto remove = [&](ClientConfig& config) {
    std::erase_if(config.llm_servers, [&](const LlmServerEntry& entry) { return entry.id == id; });
    return true;
  };
  // The secrets go only once the removal is saved.
  if (auto committed = co_await commit_config(*context, remove); !committed) {
    co_return plain_error_response(500, committed.error());
  }
  if (auto deleted = co_await tx_db_delete_api_key(context->tx_db, id); !deleted) {
    console::err("⚠️ Stored API key of removed LLM server " + id +
                 " could not be deleted: " + deleted.error());
  }
  if (auto deleted = co_await tx_db_delete_admin_token(context->tx_db, id); !deleted) {
    console::err("⚠️ Stored admin token of removed LLM server " + id +
                 " could not be deleted: " + deleted.error());
  }
  co_await resync_llm_registry(*context);
  co_return co_await server_list(*context);
}

asio::awaitable<http::Response> put_secret(const Context& context, const std::string& id, SecretKind kind,
                                           const std::optional<std::string>& value) {
  const auto entry = stored_server(*context, id);
  if (!entry) co_return plain_error_response(404, std::string(kServerNotFound));
  if (kind == SecretKind::admin_token && !is_devavizid_urod_kind(entry->kind)) {
    co_return plain_error_response(400, std::string(kAdminTokenKindText));
  }
  if (auto stored = co_await store_secret(*context, kind, id, value); !stored) {
    co_return plain_error_response(500, stored.error());
  }
  const bool owner_remains = co_await secret_owner_remains(*context, kind, id);
  if (!owner_remains) {
    co_return plain_error_response(404, std::string(kServerNotFound));
  }
  // An attached server's backend carries its key: build it again.
  const auto now = stored_server(*context, id);
  if (kind == SecretKind::api_key && now && now->attached) co_await resync_llm_registry(*context);
  co_return co_await server_list(*context);
}

asio::awaitable<http::Response> put_api_key(Context context, http::Request& request) {
  auto body = read_json_body<PutLlmServerApiKeyBody>(request);
  if (!body) co_return body.error().response();
  co_return co_await put_secret(context, std::string(request.param("id")), SecretKind::api_key,
                                body->api_key);
}

asio::awaitable<http::Response> put_admin_token(Context context, http::Request& request) {
  auto body = read_json_body<PutLlmServerAdminTokenBody>(request);
  if (!body) co_return body.error().response();
  co_return co_await put_secret(context, std::string(request.param("id")), SecretKind::admin_token,
                                body->admin_token);
}

}  // namespace

void add_server_routes(http::Router& router, const std::shared_ptr<ClientApiContext>& context) {
  router.get("/api/client/llm/servers", bind_api(context, list_servers));
  router.post("/api/client/llm/servers", bind_api(context, add_server));
  router.post("/api/client/llm/select", bind_api(context, select_server));
  router.post("/api/client/llm/servers/{id}/attach", bind_api(context, attach_server));
  router.post("/api/client/llm/servers/{id}/detach", bind_api(context, detach_server));
  router.patch("/api/client/llm/servers/{id}", bind_api(context, edit_server));
  router.del("/api/client/llm/servers/{id}", bind_api(context, remove_server));
  router.put("/api/client/llm/servers/{id}/api-key", bind_api(context, put_api_key));
  router.put("/api/client/llm/servers/{id}/admin-token", bind_api(context, put_admin_token));
}

}  // namespace zurera
