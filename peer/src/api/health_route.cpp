#include "api/health_route.hpp"

#include <nlohmann/json.hpp>

#include "platform/http/url.hpp"

namespace zurera {

namespace http = platform::http;

std::string health_view(const ClientApiContext& state, const http::QueryParams& query) {
  const LlmRegistry& registry = *state.llm_registry;
  const std::size_t attached = registry.attached_server_count();
  const SharedBackend backend = registry.default_backend();

  nlohmann::ordered_json view;
  view["status"] = "ok";
  // A page on another origin may read this (DNS rebinding): never a URL's credentials.
  view["llm_url"] = backend ? nlohmann::ordered_json(http::redact_url_userinfo(backend->base_url()))
                            : nlohmann::ordered_json();
  view["llm_backend"] = backend ? nlohmann::ordered_json(backend_kind_word(*backend)) : nullptr;
  view["attached_servers"] = attached;
  const auto check = query.get("check");
  if (!check || *check == "llm") {
    const auto catalog = registry.catalog_snapshot();
    view["models_count"] = catalog ? nlohmann::ordered_json(catalog->model_names.size()) : nullptr;
  } else {
    view["models_count"] = 0;
  }
  view["setup_complete"] = state.setup_complete->load();
  view["llm_ready"] = state.llm_ready->load();
  return view.dump();
}

boost::asio::awaitable<http::Response> handle_health(std::shared_ptr<ClientApiContext> state,
                                                     http::Request& request) {
  if (request.query_params.count("check") > 1) {
    co_return http::Response::text(400, "Failed to deserialize query string: duplicate field `check`");
  }
  co_return http::Response::text(200, health_view(*state, request.query_params), http::kApplicationJson);
}

}  // namespace zurera
