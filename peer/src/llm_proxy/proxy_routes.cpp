#include "llm_proxy/proxy_routes.hpp"

#include "agent_compat/debug_store.hpp"
#include "llm_proxy/chat_handler.hpp"
#include "llm_proxy/openai_models.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

asio::awaitable<http::Response> chat_route(std::shared_ptr<ProxyContext> state, http::Request& request,
                                           bool responses_mode) {
  co_return co_await handle_chat_completions(std::move(state), std::move(request.body), responses_mode);
}

asio::awaitable<http::Response> debug_agent_route(std::shared_ptr<ProxyContext> state) {
  co_return http::Response::text(200, handle_debug_agent(*state->agent_debug), kDebugAgentContentType);
}

}  // namespace

void add_llm_proxy_routes(http::Router& router, const std::shared_ptr<ProxyContext>& state) {
  router.get("/v1/models", [state](http::Request&) { return list_openai_models(state); });
  router.post("/v1/chat/completions", [state](http::Request& request) { return chat_route(state, request, false); });
  router.post("/v1/responses", [state](http::Request& request) { return chat_route(state, request, true); });
  router.get("/debug/agent", [state](http::Request&) { return debug_agent_route(state); });
}

}  // namespace zurera
