#include "llm_backend/model_delete.hpp"

#include <nlohmann/json.hpp>

namespace zurera {

namespace http = platform::http;

namespace {

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

boost::asio::awaitable<http::NetResult<http::ClientResponse>> delete_backend_model(const LlmBackend& backend,
                                                                                   std::string model) {
  http::ClientRequest request;
  request.method = "DELETE";
  request.url = backend.base_url() + "/api/delete";
  request.headers.set("Content-Type", "application/json");
  apply_bearer_auth(request.headers, backend.api_key());
  request.body = compact(nlohmann::ordered_json{{"model", model}});
  http::ClientRequest fallback = request;
  auto first = co_await backend.client().send(std::move(request));
  if (!first || first->status != 405) co_return first;
  fallback.method = "POST";
  fallback.body = compact(nlohmann::ordered_json{{"model", model}, {"name", model}});
  co_return co_await backend.client().send(std::move(fallback));
}

}  // namespace zurera
