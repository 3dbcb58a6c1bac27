#pragma once
// The health check of an attached server and the JSON post that carries the
// proxy's requests to it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "llm_backend/backend.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// Each request of a health check waits at most this long (or the client's own
// total time-out when that is shorter), so one hung server cannot hold a
// health pass for the client's full hour.
inline constexpr std::chrono::seconds kHealthRequestTimeout{10};

// A failed health check: its text, and whether the server took the request
// and gave no reply within the bound (it may answer again the next moment).
struct HealthFailure : std::string {
  HealthFailure(std::string text, bool timed_out = false)
      : std::string(std::move(text)), timed_out(timed_out) {}
  bool timed_out = false;
};

// Success, or "Ollama returned status {}", "Server returned status {}",
// "custom endpoint health check failed" or the transport error. Each request
// waits at most `bound` (or the client's own total time-out when that is
// shorter). A reply of status 2xx stamps the backend's answer clock.
boost::asio::awaitable<std::expected<void, HealthFailure>> check_backend_health(
    const LlmBackend& backend, std::chrono::milliseconds bound = kHealthRequestTimeout);

// What the server's health check asks, for the log: "GET /api/tags",
// "GET /v1/models, then /health", "GET /health, then /v1/models".
std::string_view health_check_requests(const LlmBackend& backend);

// What bounds a request to an attached server. Inference is cut when the
// server stays silent for too long (the LLM client's limits on silence, see
// kLlmFirstByteTimeoutSecs). Model work (loading, pulling, creating or pushing
// a model) is bounded by the whole-request time-out alone: a large model may
// take minutes to load before the reply head, and a pull or create may verify
// for minutes between two progress lines.
enum class LlmWork { inference, model_change };

// Marks a request to an LLM server as that kind of work.
void mark_llm_work(platform::http::ClientRequest& request, LlmWork work);

// POSTs the JSON text to base_url + path, or to path when it is an absolute
// "http://"/"https://" URL. The bearer key goes only to the backend's own
// origin (scheme, host, port). Any status is a response; a failure is the
// HTTP client's own error. A reply of status 2xx stamps the backend's answer
// clock (for a streamed reply: its head, then every piece of its body as it
// is read).
boost::asio::awaitable<platform::http::NetResult<platform::http::ClientResponse>> post_backend_json(
    const LlmBackend& backend, std::string_view path, std::string body, LlmWork work = LlmWork::inference);

// The same POST with the reply's body left to read as it arrives.
boost::asio::awaitable<platform::http::NetResult<platform::http::ClientStream>> post_backend_json_streamed(
    const LlmBackend& backend, std::string_view path, std::string body);

// True when both URLs parse and share scheme, host (case-insensitive) and port.
bool same_origin(std::string_view a, std::string_view b);

// The shorter of the client's total time-out and the given bound.
std::chrono::milliseconds bounded_timeout(const platform::http::Client& client,
                                          std::chrono::milliseconds bound);

}  // namespace zurera
