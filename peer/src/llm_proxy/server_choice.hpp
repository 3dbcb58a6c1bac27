#pragma once
// Which attached server serves a request of the Ollama routes, and the plain
// forward to it.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_compat/request_shaping.hpp"
#include "llm_backend/backend.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_proxy/proxy_context.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "platform/http/client.hpp"
#include "platform/http/response.hpp"

namespace zurera {

inline constexpr std::string_view kOllamaOnlyText = "This endpoint requires an Ollama backend";

// (503, "No LLM servers attached") for a route that needs an Ollama server;
// when servers of other kinds are attached, it goes on to say that none is of
// the Ollama kind, which `path` needs, and names the attached ones.
ProxyError no_ollama_server_error(const LlmRegistry& registry, std::string_view path);

// (404, "No attached server hosts model '{}'")
ProxyError model_not_hosted_error(std::string_view model);

// The setup check, then the server: with a model, the one that hosts exactly
// that name (404 when none does); without one, the first attached server in
// order (503 "No LLM servers attached" when there is none).
ProxyResult<SharedBackend> check_setup_and_servers(const ProxyContext& state,
                                                   const std::optional<std::string>& model);

// As check_setup_and_servers, then 501 kOllamaOnlyText when that server is not
// an Ollama server: what a request that changes or reads an Ollama server's
// models (pull, push, create, delete, embed) is allowed to act on. It never
// falls back to another server than the one that holds the model.
ProxyResult<SharedBackend> ollama_server_for(const ProxyContext& state,
                                             const std::optional<std::string>& model);

// Posts the body unchanged to the chosen server's path and answers its whole
// reply: a 2xx with its status, "application/json" and the body as received;
// any other status as plain text (upstream_status_error).
boost::asio::awaitable<platform::http::Response> forward_to_ollama_backend(
    std::shared_ptr<ProxyContext> state, std::string body, std::string path,
    std::optional<std::string> model);

// The same post to a server already chosen; model work (a pull, push or
// create) is bounded by the client's whole-request time-out alone.
boost::asio::awaitable<platform::http::Response> forward_to_backend(SharedBackend backend, std::string body,
                                                                    std::string path,
                                                                    LlmWork work = LlmWork::inference);

// Why a post to a server gave no reply to relay: the transport error (504 for
// a time-out, else 502), or the server answered outside 2xx (its status and
// body, upstream_status_error).
struct BackendFailure {
  ProxyError error;
  bool server_answered = false;
};

// Posts the JSON text to the server (path or URL, as post_backend_json_streamed)
// and gives its reply to read on a 2xx status.
boost::asio::awaitable<std::expected<platform::http::ClientStream, BackendFailure>> open_backend_reply(
    const LlmBackend& backend, std::string_view path, std::string body);

// The same for a chat request (send_chat_request): written as compact JSON,
// and sent once more without the usage option this peer added
// (`added`) when a strict server refuses that option.
boost::asio::awaitable<std::expected<platform::http::ClientStream, BackendFailure>> open_chat_reply(
    const LlmBackend& backend, std::string_view path, Json body, AddedUsageOption added,
    std::size_t size_hint = 0);

// The whole reply of an attached server, answered as forward_to_ollama_backend does.
platform::http::Response relay_whole_reply(const platform::http::ClientResponse& reply);

// The text of a member of a JSON object body; none for any other value.
std::optional<std::string> body_text_member(const Json& body, std::string_view key);

}  // namespace zurera
