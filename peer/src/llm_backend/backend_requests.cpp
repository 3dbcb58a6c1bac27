/*
 * Sends the peer's requests to an attached LLM server: health checks by GET and work by JSON POST.
 * Both paths stamp the backend's answer clock when a successful reply arrives, and that clock is
 * shared with copies of the backend. check_backend_health picks a routine by the variant held, and
 * each routine goes through health_get for its requests. The POST functions share one request
 * builder, which also decides whether the API key may go along.
 */
#include "llm_backend/backend_requests.hpp"

#include <algorithm>
#include <utility>

#include "platform/core/case_mapping.hpp"
#include "platform/http/url.hpp"

namespace zurera {

namespace http = platform::http;

namespace {

using HealthResult = std::expected<void, HealthFailure>;

// A request that got no reply fails the check; a time-out says so.
std::unexpected<HealthFailure> unanswered(const http::NetError& error) {
  // The flag passed last lets the caller tell a time-out from other network errors without reading
  // the text.
  return std::unexpected<HealthFailure>(std::in_place, error.text(), error.kind == http::ErrorKind::timeout);
}

// Stamps the clock itself, so a check that is answered by its first or its second path counts as
// an answer either way. `backend` is held by reference across the wait and must outlive it.
boost::asio::awaitable<http::NetResult<http::ClientResponse>> health_get(const LlmBackend& backend,
                                                                         std::string path, bool with_key,
                                                                         std::chrono::milliseconds bound) {
  http::ClientRequest request;
  request.url = backend.base_url() + path;
  if (with_key) apply_bearer_auth(request.headers, backend.api_key());
  request.timeout = bounded_timeout(backend.client(), bound);
  auto reply = co_await backend.client().send(std::move(request));
  if (reply && reply->ok()) backend.answers->stamp();
  co_return reply;
}

boost::asio::awaitable<HealthResult> check_ollama(const LlmBackend& backend,
                                                  std::chrono::milliseconds bound) {
  auto reply = co_await health_get(backend, "/api/tags", true, bound);
  if (!reply) co_return unanswered(reply.error());
  if (reply->ok()) co_return HealthResult{};
  co_return fail("Ollama returned status " + http::status_text(reply->status));
}

boost::asio::awaitable<HealthResult> check_openai(const LlmBackend& backend,
                                                  std::chrono::milliseconds bound) {
  auto models = co_await health_get(backend, "/v1/models", true, bound);
  if (!models) co_return unanswered(models.error());
  if (models->ok()) co_return HealthResult{};
  // Reached only when the server did reply to /v1/models, but without success. A network error
  // there ends the check at once, so a dead server costs one bound rather than two. If this
  // request fails too, its status is the one reported.
  auto health = co_await health_get(backend, "/health", true, bound);
  if (!health) co_return unanswered(health.error());
  if (health->ok()) co_return HealthResult{};
  co_return fail("Server returned status " + http::status_text(health->status));
}

boost::asio::awaitable<HealthResult> check_custom(const LlmBackend& backend, const CustomBackend& custom,
                                                  std::chrono::milliseconds bound) {
  // Unlike the OpenAI check, a network error on the first path does not stop the second from being
  // tried, so this can take up to two bounds. Neither request carries the API key.
  for (const char* path : {"/health", "/v1/models"}) {
    auto reply = co_await health_get(backend, path, false, bound);
    if (reply && reply->ok()) co_return HealthResult{};
  }
  // A custom endpoint with configured models passes even when neither path succeeded. The answer
  // clock is not stamped in that case, so passing the check does not imply a recent answer.
  if (!custom.models.empty()) co_return HealthResult{};
  co_return fail("custom endpoint health check failed");
}

}  // namespace

std::chrono::milliseconds bounded_timeout(const http::Client& client, std::chrono::milliseconds bound) {
  // The bound can only shorten the client's own limit: with a total of 3600 s and a bound of 5 s
  // the check gets 5 s.
  return std::min(client.options().total_timeout, bound);
}

boost::asio::awaitable<HealthResult> check_backend_health(const LlmBackend& backend,
                                                          std::chrono::milliseconds bound) {
  if (backend.is_ollama()) co_return co_await check_ollama(backend, bound);
  if (const auto* custom = std::get_if<CustomBackend>(&backend.variant)) {
    co_return co_await check_custom(backend, *custom, bound);
  }
  co_return co_await check_openai(backend, bound);
}

// These texts mirror the paths and their order in the check routines above, and have to change
// along with them.
std::string_view health_check_requests(const LlmBackend& backend) {
  if (backend.is_ollama()) return "GET /api/tags";
  if (std::holds_alternative<CustomBackend>(backend.variant)) return "GET /health, then /v1/models";
  return "GET /v1/models, then /health";
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto pa = http::split_url(a);
  const auto pb = http::split_url(b);
  // A URL that cannot be split matches nothing, so in doubt the key is withheld.
  if (!pa || !pb) return false;
  return pa->scheme == pb->scheme && pa->port == pb->port &&
         platform::core::ascii_lower(pa->host) == platform::core::ascii_lower(pb->host);
}

namespace {

http::ClientRequest backend_json_request(const LlmBackend& backend, std::string_view path, std::string body) {
  http::ClientRequest request;
  request.method = "POST";
  const bool absolute = path.starts_with("http://") || path.starts_with("https://");
  // A path such as "/v1/x" is joined to the base URL, while a full URL is used as given and may
  // point to another server.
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
  // Only inference work runs under the first-byte and idle limits; for other work the flag is
  // cleared.
  request.silence_limits = work == LlmWork::inference;
}

boost::asio::awaitable<http::NetResult<http::ClientResponse>> post_backend_json(const LlmBackend& backend,
                                                                                std::string_view path,
                                                                                std::string body,
                                                                                LlmWork work) {
  // The coroutine keeps only a reference to the backend and a view of the path, so the caller must
  // keep both alive until it has finished. The body is owned and moved along.
  auto request = backend_json_request(backend, path, std::move(body));
  mark_llm_work(request, work);
  auto reply = co_await backend.client().send(std::move(request));
  if (reply && reply->ok()) backend.answers->stamp();
  co_return reply;
}

boost::asio::awaitable<http::NetResult<http::ClientStream>> post_backend_json_streamed(
    const LlmBackend& backend, std::string_view path, std::string body) {
  // No mark_llm_work call here: the request keeps the default silence setting of ClientRequest.
  auto request = backend_json_request(backend, path, std::move(body));
  auto reply = co_await backend.client().send_streamed(std::move(request));
  // A reply outside 2xx is still returned to the caller, but it neither stamps the clock nor gets
  // the piece hook.
  if (reply && reply->status() >= 200 && reply->status() < 300) {
    // A reply still coming is an answer: its every piece stamps the clock,
    // so a server busy streaming long replies is seen answering throughout.
    backend.answers->stamp();
    // The hook holds its own shared_ptr to the clock instead of a reference to the backend,
    // because the stream is read after this coroutine has returned and may outlast the backend.
    reply->on_piece([answers = backend.answers] { answers->stamp(); });
  }
  co_return reply;
}

}  // namespace zurera
