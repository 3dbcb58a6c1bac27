#include "llm_backend/backend_requests.hpp"

#include <algorithm>
#include <utility>

#include "platform/core/case_mapping.hpp"
#include "platform/http/url.hpp"

namespace zurera {

namespace http = platform::http;

namespace {

boost::asio::awaitable<Result<http::ClientResponse>> health_get(const LlmBackend& backend, std::string path,
                                                                bool with_key) {
  http::ClientRequest request;
  request.url = backend.base_url() + path;
  if (with_key) apply_bearer_auth(request.headers, backend.api_key());
  request.timeout = bounded_timeout(backend.client(), kHealthRequestTimeout);
  co_return co_await backend.client().send(std::move(request));
}

boost::asio::awaitable<Result<void>> check_ollama(const LlmBackend& backend) {
  auto reply = co_await health_get(backend, "/api/tags", true);
  if (!reply) co_return fail(reply.error());
  if (reply->ok()) co_return Result<void>{};
  co_return fail("Ollama returned status " + http::status_text(reply->status));
}

boost::asio::awaitable<Result<void>> check_openai(const LlmBackend& backend) {
  auto models = co_await health_get(backend, "/v1/models", true);
  if (!models) co_return fail(models.error());
  if (models->ok()) co_return Result<void>{};
  auto health = co_await health_get(backend, "/health", true);
  if (!health) co_return fail(health.error());
  if (health->ok()) co_return Result<void>{};
  co_return fail("Server returned status " + http::status_text(health->status));
}

boost::asio::awaitable<Result<void>> check_custom(const LlmBackend& backend, const CustomBackend& custom) {
  for (const char* path : {"/health", "/v1/models"}) {
    auto reply = co_await health_get(backend, path, false);
    if (reply && reply->ok()) co_return Result<void>{};
  }
  if (!custom.models.empty()) co_return Result<void>{};
  co_return fail("custom endpoint health check failed");
}

}  // namespace

std::chrono::milliseconds bounded_timeout(const http::Client& client, std::chrono::milliseconds bound) {
  return std::min(client.options().total_timeout, bound);
}

boost::asio::awaitable<Result<void>> check_backend_health(const LlmBackend& backend) {
  if (backend.is_ollama()) co_return co_await check_ollama(backend);
  if (const auto* custom = std::get_if<CustomBackend>(&backend.variant)) {
    co_return co_await check_custom(backend, *custom);
  }
  co_return co_await check_openai(backend);
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto pa = http::split_url(a);
  const auto pb = http::split_url(b);
  if (!pa || !pb) return false;
  return pa->scheme == pb->scheme && pa->port == pb->port &&
         platform::core::ascii_lower(pa->host) == platform::core::ascii_lower(pb->host);
}

namespace {

http::ClientRequest backend_json_request(const LlmBackend& backend, std::string_view path, std::string body) {
  http::ClientRequest request;
  request.method = "POST";
  const bool absolute = path.starts_with("http://") || path.starts_with("https://");
  request.url = absolute ? std::string(path) : backend.base_url() + std::string(path);
  request.headers.set("Content-Type", "application/json");
  // A key belongs to its server: an absolute URL elsewhere gets none.
  if (!absolute || same_origin(request.url, backend.base_url())) {
    apply_bearer_auth(request.headers, backend.api_key());
  }
  request.body = std::move(body);
  return request;
}

}  // namespace

void mark_llm_work(http::ClientRequest& request, LlmWork work) {
  request.silence_limits = work == LlmWork::inference;
}

boost::asio::awaitable<http::NetResult<http::ClientResponse>> post_backend_json(const LlmBackend& backend,
                                                                                std::string_view path,
                                                                                std::string body,
                                                                                LlmWork work) {
  auto request = backend_json_request(backend, path, std::move(body));
  mark_llm_work(request, work);
  co_return co_await backend.client().send(std::move(request));
}

boost::asio::awaitable<http::NetResult<http::ClientStream>> post_backend_json_streamed(
    const LlmBackend& backend, std::string_view path, std::string body) {
  auto request = backend_json_request(backend, path, std::move(body));
  co_return co_await backend.client().send_streamed(std::move(request));
}

}  // namespace zurera
