#pragma once
// The OpenAI-compatible routes of the local port: POST /v1/chat/completions,
// POST /v1/responses, GET /v1/models and GET /debug/agent. Route handlers only
// hand the state and the raw body to the cores; a body that is not UTF-8 is
// refused with 400 before a core runs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_llm_proxy_routes(platform::http::Router& router, const std::shared_ptr<ProxyContext>& state);

// The refusal text of a body that is not UTF-8; none for a valid body.
std::optional<std::string> invalid_utf8_body_text(std::string_view body);

}  // namespace zurera
