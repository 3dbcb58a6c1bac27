#pragma once
// The LLM routes of the local port. OpenAI-compatible: POST /v1/chat/completions,
// POST /v1/responses, POST /v1/embeddings, GET /v1/models and GET /debug/agent.
// Ollama-compatible: POST /api/chat, /api/generate, /api/embed, /api/embeddings,
// /api/show, /api/delete (also DELETE), /api/pull, /api/push, /api/create, GET
// /api/version and GET /api/tags (and /api/tags/); POST /api/client/chat is
// the Ollama chat for the dashboard. Route handlers only hand the
// state and the raw body to the cores; the Ollama routes refuse a body that is
// not UTF-8 with 400 first.
#include <memory>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_llm_proxy_routes(platform::http::Router& router, const std::shared_ptr<ProxyContext>& state);

}  // namespace zurera
