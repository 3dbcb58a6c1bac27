#include "llm_proxy/proxy_routes.hpp"

#include <tuple>

#include "agent_compat/debug_store.hpp"
#include "llm_proxy/chat_handler.hpp"
#include "llm_proxy/ollama_chat.hpp"
#include "llm_proxy/ollama_delete.hpp"
#include "llm_proxy/ollama_native.hpp"
#include "llm_proxy/ollama_passthrough.hpp"
#include "llm_proxy/ollama_show.hpp"
#include "llm_proxy/ollama_tags.hpp"
#include "llm_proxy/openai_models.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

using BodyCore = asio::awaitable<http::Response> (*)(std::shared_ptr<ProxyContext>, std::string);

// A model request is answered only while its usage can be recorded.
bool usage_has_room(const ProxyContext& state) {
  return state.tx_db.usage_writer().has_room();
}

asio::awaitable<http::Response> chat_route(std::shared_ptr<ProxyContext> state, http::Request& request,
                                           bool responses_mode) {
  if (!usage_has_room(*state)) co_return error_response({503, std::string(kUsageQueueFullText)});
  co_return co_await handle_chat_completions(std::move(state), std::move(request.body), responses_mode);
}

asio::awaitable<http::Response> debug_agent_route(std::shared_ptr<ProxyContext> state) {
  co_return http::Response::text(200, handle_debug_agent(*state->agent_debug), kDebugAgentContentType);
}

// What a route reads of its body before its handler runs: UTF-8 text, or one
// JSON object (a request that an attached server or a peer would have to read
// unread otherwise: refused with the reason instead).
enum class BodyRule { utf8, json_object };

asio::awaitable<http::Response> body_route(std::shared_ptr<ProxyContext> state, http::Request& request,
                                           BodyCore core, BodyRule rule) {
  if (auto invalid = invalid_utf8_body_text(request.body))
    co_return error_response({400, std::move(*invalid)});
  if (rule == BodyRule::json_object) {
    if (auto refused = json_object_body_error(request.body)) co_return error_response(*refused);
  }
  co_return co_await core(std::move(state), std::move(request.body));
}

asio::awaitable<http::Response> model_route(std::shared_ptr<ProxyContext> state, http::Request& request,
                                            BodyCore core) {
  if (!usage_has_room(*state)) co_return error_response({503, std::string(kUsageQueueFullText)});
  co_return co_await body_route(std::move(state), request, core, BodyRule::json_object);
}

}  // namespace

void add_llm_proxy_routes(http::Router& router, const std::shared_ptr<ProxyContext>& state) {
  router.get("/v1/models", [state](http::Request&) { return list_openai_models(state); });
  router.post("/v1/chat/completions",
              [state](http::Request& request) { return chat_route(state, request, false); });
  router.post("/v1/responses", [state](http::Request& request) { return chat_route(state, request, true); });
  router.get("/debug/agent", [state](http::Request&) { return debug_agent_route(state); });

  // The routes whose replies are recorded as usage.
  const std::pair<const char*, BodyCore> model_routes[] = {{"/api/chat", &handle_ollama_chat},
                                                           {"/api/generate", &handle_ollama_generate},
                                                           // The dashboard's chat: the same handler under the
                                                           // client API's prefix, which needs no local token.
                                                           {"/api/client/chat", &handle_ollama_chat}};
  for (const auto& [path, core] : model_routes) {
    router.post(path, [state, core](http::Request& request) { return model_route(state, request, core); });
  }
  // Show and delete read a name from whatever body comes and answer without it.
  const std::tuple<const char*, BodyCore, BodyRule> body_routes[] = {
      {"/api/embed", &handle_ollama_embed, BodyRule::json_object},
      {"/api/embeddings", &handle_api_embeddings, BodyRule::json_object},
      {"/v1/embeddings", &handle_openai_embeddings, BodyRule::json_object},
      {"/api/show", &handle_ollama_show, BodyRule::utf8},
      {"/api/delete", &handle_ollama_delete, BodyRule::utf8},
      {"/api/pull", &handle_api_pull, BodyRule::json_object},
      {"/api/push", &handle_api_push, BodyRule::json_object},
      {"/api/create", &handle_api_create, BodyRule::json_object}};
  for (const auto& [path, core, rule] : body_routes) {
    router.post(
        path, [state, core, rule](http::Request& request) { return body_route(state, request, core, rule); });
  }
  // Ollama clients delete with the DELETE method.
  router.del("/api/delete", [state](http::Request& request) {
    return body_route(state, request, &handle_ollama_delete, BodyRule::utf8);
  });
  router.get("/api/version", [state](http::Request&) { return handle_api_version(state); });
  for (const char* path : {"/api/tags", "/api/tags/"}) {
    router.get(path, [state](http::Request&) { return list_ollama_tags(state); });
  }
}

}  // namespace zurera
