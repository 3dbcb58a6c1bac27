/*
 * Picks the attached server for a request, posts to it and turns failures into the proxy's own
 * errors. `check_setup_and_servers` makes the choice, and `ollama_server_for` narrows it by kind.
 * A reply is then either opened as a stream, with failures mapped by `backend_failure`, or read
 * whole and answered through `relay_whole_reply`.
 */
#include "llm_proxy/server_choice.hpp"

#include "llm_backend/backend_requests.hpp"
#include "llm_backend/chat_send.hpp"
#include "llm_registry/server_naming.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace http = platform::http;

ProxyError no_ollama_server_error(const LlmRegistry& registry, std::string_view path) {
  const std::string attached = attached_servers_text(registry);
  // An empty list text doubles as the test that nothing is attached; only otherwise is the longer
  // explanation built.
  if (attached.empty()) return {503, std::string(kNoServersAttachedText)};
  return {503, std::string(kNoServersAttachedText) + ": no Ollama-kind server is attached, and " +
                   std::string(path) + " needs one (attached: " + attached + ")"};
}

ProxyError model_not_hosted_error(std::string_view model) {
  return {404, model_not_hosted_text(model)};
}

ProxyResult<SharedBackend> check_setup_and_servers(const ProxyContext& state,
                                                   const std::optional<std::string>& model) {
  // Setup is tested before the registry, so an unfinished setup answers 503 even for a model no
  // server hosts.
  if (!state.setup_complete->load())
    return std::unexpected(ProxyError{503, std::string(kSetupNotCompleteText)});
  if (model) {
    // A named model never falls back to the default server; a failed lookup ends in 404.
    SharedBackend backend = state.llm_registry->find_backend_for_model(*model);
    if (!backend) return std::unexpected(model_not_hosted_error(*model));
    return backend;
  }
  SharedBackend backend = state.llm_registry->default_backend();
  if (!backend) return std::unexpected(ProxyError{503, std::string(kNoServersAttachedText)});
  return backend;
}

ProxyResult<SharedBackend> ollama_server_for(const ProxyContext& state,
                                             const std::optional<std::string>& model) {
  auto chosen = check_setup_and_servers(state, model);
  // A failed choice keeps its own 503 or 404; the kind is tested only when there is a server to
  // ask.
  if (chosen && !(*chosen)->is_ollama())
    return std::unexpected(ProxyError{501, std::string(kOllamaOnlyText)});
  return chosen;
}

namespace {

BackendFailure backend_failure(const BackendSendFailure& failure) {
  if (const auto* refusal = std::get_if<ServerRefusal>(&failure)) {
    // The `true` records that the server did answer, with a status outside 2xx. Transport errors
    // below leave the flag false, which lets a caller tell the two apart.
    return BackendFailure{upstream_status_error(refusal->status, refusal->body), true};
  }
  const auto& error = std::get<http::NetError>(failure);
  return BackendFailure{backend_timeout_or(error, unreachable_backend_error(error))};
}

}  // namespace

// `backend` and `path` are not copied into the coroutine, so the caller must keep both alive until
// the await ends.
boost::asio::awaitable<std::expected<http::ClientStream, BackendFailure>> open_backend_reply(
    const LlmBackend& backend, std::string_view path, std::string body) {
  auto sent = co_await open_backend_json_reply(backend, path, std::move(body));
  if (!sent) co_return std::unexpected(backend_failure(sent.error()));
  co_return std::move(*sent);
}

boost::asio::awaitable<std::expected<http::ClientStream, BackendFailure>> open_chat_reply(
    const LlmBackend& backend, std::string_view path, Json body, AddedUsageOption added,
    std::size_t size_hint) {
  auto sent = co_await send_chat_request(backend, path, std::move(body), added, size_hint);
  if (!sent) co_return std::unexpected(backend_failure(sent.error()));
  co_return std::move(*sent);
}

http::Response relay_whole_reply(const http::ClientResponse& reply) {
  // A refusal goes out as an error response; a success keeps its exact status, such as 201, but is
  // always labelled JSON.
  if (!reply.ok()) return error_response(upstream_status_error(reply.status, reply.body));
  return http::Response::text(reply.status, reply.body, http::kApplicationJson);
}

boost::asio::awaitable<http::Response> forward_to_ollama_backend(std::shared_ptr<ProxyContext> state,
                                                                 std::string body, std::string path,
                                                                 std::optional<std::string> model) {
  auto chosen = check_setup_and_servers(*state, model);
  if (!chosen) co_return error_response(chosen.error());
  co_return co_await forward_to_backend(std::move(*chosen), std::move(body), std::move(path));
}

// The server handle, body and path are taken by value, so the coroutine owns them while it is
// suspended.
boost::asio::awaitable<http::Response> forward_to_backend(SharedBackend backend, std::string body,
                                                          std::string path, LlmWork work) {
  auto reply = co_await post_backend_json(*backend, path, std::move(body), work);
  if (!reply)
    co_return error_response(backend_timeout_or(reply.error(), unreachable_backend_error(reply.error())));
  co_return relay_whole_reply(*reply);
}

// Returns a copy, so the result stays valid after the body is moved or destroyed.
std::optional<std::string> body_text_member(const Json& body, std::string_view key) {
  if (const std::string* text = json_text_member(body, key)) return *text;
  return std::nullopt;
}

}  // namespace zurera
