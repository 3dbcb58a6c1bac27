#include "api/settings_routes.hpp"

#include "api/body_reading.hpp"
#include "api/client_views.hpp"
#include "api/dashboard.hpp"
#include "llm_backend/backend.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "platform/runtime/run_blocking.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

template <class T>
void set_if(std::optional<T>& stored, const std::optional<T>& given) {
  if (given) stored = *given;
}

void clear_or_set(std::optional<std::uint64_t>& stored,
                  const platform::json::Clearable<std::uint64_t>& given) {
  if (given.is_clear() || (given.is_set() && given.value == 0)) {
    stored.reset();
  } else if (given.is_set()) {
    stored = given.value;
  }
}

}  // namespace

bool apply_settings_update(ClientConfig& c, const SettingsUpdateBody& u) {
  if (u.auto_approve_run_model_request) c.auto_approve_run_model_request = *u.auto_approve_run_model_request;
  if (u.auto_approve_inference_connections) {
    c.auto_approve_inference_connections = *u.auto_approve_inference_connections;
  }
  if (u.allow_unattested_peers) c.allow_unattested_peers = *u.allow_unattested_peers;
  bool tls_changed = false;
  if (u.ollama_tls_insecure) {
    tls_changed = *u.ollama_tls_insecure != c.ollama_tls_insecure;
    c.ollama_tls_insecure = *u.ollama_tls_insecure;
  }
  clear_or_set(c.default_num_predict, u.default_num_predict);
  clear_or_set(c.default_num_ctx, u.default_num_ctx);
  set_if(c.default_schedule_enabled, u.default_schedule_enabled);
  set_if(c.default_schedule_start, u.default_schedule_start);
  set_if(c.default_schedule_end, u.default_schedule_end);
  set_if(c.gpu_thermal_guard_enabled, u.gpu_thermal_guard_enabled);
  set_if(c.gpu_thermal_threshold_c, u.gpu_thermal_threshold_c);
  set_if(c.gpu_thermal_duration_secs, u.gpu_thermal_duration_secs);
  set_if(c.gpu_thermal_cooldown_c, u.gpu_thermal_cooldown_c);
  set_if(c.gpu_thermal_auto_resume, u.gpu_thermal_auto_resume);
  return tls_changed;
}

asio::awaitable<http::Response> handle_get_settings(std::shared_ptr<ClientApiContext> context,
                                                    http::Request&) {
  co_return view_reply(
      context->config->read([](const ClientConfig& config) { return settings_view(config); }));
}

asio::awaitable<http::Response> handle_put_settings(std::shared_ptr<ClientApiContext> context,
                                                    http::Request& request) {
  auto body = read_json_body<SettingsUpdateBody>(request);
  if (!body) co_return body.error().response();

  bool tls_changed = false;
  const SettingsUpdateBody& update = *body;
  // A named job: g++ 12 destroys a temporary lambda of a co_await expression twice.
  auto job = [shared = context->config, &update, &tls_changed] {
    return shared->commit([&](ClientConfig& config) {
      tls_changed = apply_settings_update(config, update);
      return true;
    });
  };
  auto committed = co_await platform::runtime::run_blocking(context->blocking, std::move(job));
  if (!committed) co_return plain_error_response(500, committed.error());
  const ClientConfig& config = **committed;

  if (tls_changed) {
    // The new client takes the stored switch, or the environment's when it is off;
    // the servers are attached again through it and the catalogue rebuilt.
    context->llm_http->set(make_llm_http_client(config));
    if (auto synced = co_await sync_llm_registry_api(*context->llm_registry, config); !synced) {
      co_return plain_error_response(500, synced.error());
    }
    (void)co_await rebuild_model_catalog(*context->llm_registry, context->gpu_probe);
  }
  co_return view_reply(
      context->config->read([](const ClientConfig& current) { return settings_view(current); }));
}

}  // namespace zurera
