/*
 * Builds the health report from the LLM registry and the two readiness flags of the shared state.
 * The handler refuses a repeated "check" parameter before health_view reads it, and the ordered
 * JSON keeps the keys in the order they are assigned.
 */
#include "client_server/health_route.hpp"

#include <nlohmann/json.hpp>

namespace zurera {

namespace http = platform::http;

std::string health_view(const AppState& state, const http::QueryParams& query) {
  const LlmRegistryView& registry = *state.llm_registry;
  // The registry's callbacks may be unset: then there are zero servers, no backend and no model
  // count.
  const std::size_t attached = registry.attached_server_count ? registry.attached_server_count() : 0;
  const auto backend = registry.default_backend ? registry.default_backend() : std::nullopt;

  nlohmann::ordered_json view;
  view["status"] = "ok";
  view["llm_url"] = backend ? nlohmann::ordered_json(backend->base_url) : nullptr;
  view["llm_backend"] = backend ? nlohmann::ordered_json(backend->kind) : nullptr;
  view["attached_servers"] = attached;
  const auto check = query.get("check");
  // Without "check", or with "llm", the registry is asked for the count, and null means it has
  // none to give. Any other value skips that call and reports 0.
  if (!check || *check == "llm") {
    const auto count = registry.local_model_count ? registry.local_model_count() : std::nullopt;
    view["models_count"] = count ? nlohmann::ordered_json(*count) : nullptr;
  } else {
    view["models_count"] = 0;
  }
  view["setup_complete"] = state.setup_complete->load();
  view["llm_ready"] = state.llm_ready->load();
  return view.dump();
}

boost::asio::awaitable<http::Response> handle_health(std::shared_ptr<AppState> state, http::Request& request) {
  if (request.query_params.count("check") > 1) {
    co_return http::Response::text(400, "Failed to deserialize query string: duplicate field `check`");
  }
  co_return http::Response::text(200, health_view(*state, request.query_params), http::kApplicationJson);
}

}  // namespace zurera
