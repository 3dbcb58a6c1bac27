#pragma once
// The health check of an attached server and the JSON post that carries the
// proxy's requests to it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// Success, or "Ollama returned status {}", "Server returned status {}",
// "custom endpoint health check failed" or the transport error.
boost::asio::awaitable<Result<void>> check_backend_health(const LlmBackend& backend);

// POSTs the JSON text to base_url + path, or to path when it is an absolute
// "http://"/"https://" URL. The bearer key goes only to the backend's own
// origin (scheme, host, port). Any status is a response.
boost::asio::awaitable<Result<platform::http::ClientResponse>> post_backend_json(const LlmBackend& backend,
                                                                                 std::string_view path,
                                                                                 std::string body);

// The same POST with the reply's body left to read as it arrives.
boost::asio::awaitable<Result<platform::http::ClientStream>> post_backend_json_streamed(const LlmBackend& backend,
                                                                                       std::string_view path,
                                                                                       std::string body);

// True when both URLs parse and share scheme, host (case-insensitive) and port.
bool same_origin(std::string_view a, std::string_view b);

// The shorter of the client's total time-out and the given bound.
std::chrono::milliseconds bounded_timeout(const platform::http::Client& client, std::chrono::milliseconds bound);

}  // namespace zurera
