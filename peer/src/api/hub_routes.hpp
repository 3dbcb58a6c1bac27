#pragma once
// The routes that find models and servers to run: GET
// /api/client/models/hf-catalog (the model hub search) and GET
// /api/client/llm/scan (LLM servers already running on this machine).
#include "model_runs/model_run_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_hub_routes(platform::http::Router& router, SharedModelRunContext context);

}  // namespace zurera
