/*
 * Picks one attached server for a request, sends the body on and relays the reply. The handlers
 * differ mainly in how they pick: some accept a server of either kind, others insist on Ollama,
 * and pull, push and create share change_models, which can fall back to the default Ollama server.
 * A failed choice becomes the error response and nothing is sent. The version route has no body to
 * forward, so it makes its own GET request or answers by itself.
 */
#include "llm_proxy/ollama_passthrough.hpp"

#include "llm_backend/backend.hpp"
#include "llm_proxy/server_choice.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

std::optional<std::string> model_member(const std::string& body) {
  return body_text_member(parse_json_value(body).value_or(Json()), "model");
}

// The kind of change decides two things: which member names the model, and whether a model that no
// server holds may go to the default Ollama server.
enum class ModelChange { pull, push, create };

// The name of a pull ("name" when present, even when not a text; else
// "model"), a push or a create ("name" when a text, else "model").
std::optional<std::string> change_name(const std::string& body, ModelChange change) {
  const Json parsed = parse_json_value(body).value_or(Json());
  // With {"name": 7, "model": "a"} a pull ends up with no name, while a push or create goes on to
  // take "a".
  if (change == ModelChange::pull && json_member(parsed, "name") != nullptr)
    return body_text_member(parsed, "name");
  if (auto name = body_text_member(parsed, "name")) return name;
  return body_text_member(parsed, "model");
}

asio::awaitable<http::Response> change_models(std::shared_ptr<ProxyContext> state, std::string body,
                                              ModelChange change, std::string path) {
  const std::optional<std::string> name = change_name(body, change);
  auto chosen = ollama_server_for(*state, name);
  // A push uploads a model that must already exist on the server, so for it a 404 stays an error.
  const bool makes_new = change != ModelChange::push;
  // Only a 404 is replaced. Other refusals, such as the one for a model held by another kind of
  // server, stand as they are, and so does the 404 when no Ollama server is attached.
  if (!chosen && chosen.error().status == 404 && makes_new) {
    // A model that no attached server holds yet: an Ollama server can fetch or make it.
    if (SharedBackend first = state->llm_registry->default_ollama_backend()) chosen = std::move(first);
  }
  if (!chosen) co_return error_response(chosen.error());
  co_return co_await forward_to_backend(std::move(*chosen), std::move(body), std::move(path),
                                        LlmWork::model_change);
}

}  // namespace

asio::awaitable<http::Response> handle_api_embeddings(std::shared_ptr<ProxyContext> state, std::string body) {
  const std::optional<std::string> model = model_member(body);
  auto chosen = check_setup_and_servers(*state, model);
  if (!chosen) co_return error_response(chosen.error());
  // Worked out in its own statement because the call below moves the server out of `chosen`. The
  // body is handed on as it came for both paths.
  std::string path = (*chosen)->is_ollama() ? "/api/embeddings" : "/v1/embeddings";
  co_return co_await forward_to_backend(std::move(*chosen), std::move(body), std::move(path));
}

asio::awaitable<http::Response> handle_ollama_embed(std::shared_ptr<ProxyContext> state, std::string body) {
  auto chosen = ollama_server_for(*state, model_member(body));
  if (!chosen) co_return error_response(chosen.error());
  co_return co_await forward_to_backend(std::move(*chosen), std::move(body), "/api/embed");
}

asio::awaitable<http::Response> handle_openai_embeddings(std::shared_ptr<ProxyContext> state,
                                                         std::string body) {
  // Read before the call that moves `body`; as an argument of that same call it could be read
  // after the move.
  std::optional<std::string> model = model_member(body);
  co_return co_await forward_to_ollama_backend(std::move(state), std::move(body), "/v1/embeddings",
                                               std::move(model));
}

asio::awaitable<http::Response> handle_api_pull(std::shared_ptr<ProxyContext> state, std::string body) {
  co_return co_await change_models(std::move(state), std::move(body), ModelChange::pull, "/api/pull");
}

asio::awaitable<http::Response> handle_api_push(std::shared_ptr<ProxyContext> state, std::string body) {
  co_return co_await change_models(std::move(state), std::move(body), ModelChange::push, "/api/push");
}

asio::awaitable<http::Response> handle_api_create(std::shared_ptr<ProxyContext> state, std::string body) {
  co_return co_await change_models(std::move(state), std::move(body), ModelChange::create, "/api/create");
}

asio::awaitable<http::Response> handle_api_version(std::shared_ptr<ProxyContext> state) {
  auto chosen = check_setup_and_servers(*state, std::nullopt);
  if (!chosen) co_return error_response(chosen.error());
  // `chosen` lives in the coroutine frame and keeps the server alive, so this reference stays
  // valid across the co_await below.
  const LlmBackend& server = **chosen;
  // A server of another kind is not contacted; its kind word stands in for a version.
  if (!server.is_ollama()) {
    co_return http::Response::text(200, compact_json(Json{{"version", backend_kind_word(server)}}),
                                   http::kApplicationJson);
  }
  http::Headers headers;
  apply_bearer_auth(headers, server.api_key());
  auto reply = co_await server.client().get(server.base_url() + "/api/version", std::move(headers));
  if (!reply)
    co_return error_response(backend_timeout_or(reply.error(), unreachable_backend_error(reply.error())));
  co_return relay_whole_reply(*reply);
}

}  // namespace zurera
