#include "llm_proxy/proxy_routes.hpp"

#include "agent_compat/debug_store.hpp"
#include "platform/core/text.hpp"
#include "llm_proxy/chat_handler.hpp"
#include "llm_proxy/openai_models.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

asio::awaitable<http::Response> chat_route(std::shared_ptr<ProxyContext> state, http::Request& request,
                                           bool responses_mode) {
  if (auto refusal = invalid_utf8_body_text(request.body)) co_return http::Response::text(400, std::move(*refusal));
  co_return co_await handle_chat_completions(std::move(state), std::move(request.body), responses_mode);
}

asio::awaitable<http::Response> debug_agent_route(std::shared_ptr<ProxyContext> state) {
  co_return http::Response::text(200, handle_debug_agent(*state->agent_debug), kDebugAgentContentType);
}

}  // namespace

std::optional<std::string> invalid_utf8_body_text(std::string_view body) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t length = platform::core::utf8_char_length(body.substr(at));
    if (length == 0) {
      return "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index " + std::to_string(at);
    }
    at += length;
  }
  return std::nullopt;
}

void add_llm_proxy_routes(http::Router& router, const std::shared_ptr<ProxyContext>& state) {
  router.get("/v1/models", [state](http::Request&) { return list_openai_models(state); });
  router.post("/v1/chat/completions", [state](http::Request& request) { return chat_route(state, request, false); });
  router.post("/v1/responses", [state](http::Request& request) { return chat_route(state, request, true); });
  router.get("/debug/agent", [state](http::Request&) { return debug_agent_route(state); });
}

}  // namespace zurera
