#pragma once
// POST /api/client/models/run-local: starts a local model run and answers
// {"job_id"} at once; the run reports through its status entry.
#include "model_runs/model_run_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_model_run_routes(platform::http::Router& router, SharedModelRunContext context);

}  // namespace zurera
