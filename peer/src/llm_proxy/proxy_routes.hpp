#pragma once
// The OpenAI-compatible routes of the local port: POST /v1/chat/completions,
// POST /v1/responses, GET /v1/models and GET /debug/agent. Route handlers only
// hand the state and the raw body to the cores.
#include <memory>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_llm_proxy_routes(platform::http::Router& router, const std::shared_ptr<ProxyContext>& state);

}  // namespace zurera
