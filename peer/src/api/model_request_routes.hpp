#pragma once
// The routes that hand the user's model-start requests and answers, and
// connection answers, to the network: POST /api/client/models/request,
// /api/client/models/respond and /api/client/connection/respond. They queue a
// command and answer at once; the outcome shows later in the status. A
// command for a cluster goes to that cluster's lobby session (without one it
// is dropped with a line on stderr); a command that names a swarm finds no
// swarm manager to take it in this build and is answered 503 "channel closed".
#include <memory>

#include "api/api_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_model_request_routes(platform::http::Router& router,
                              const std::shared_ptr<ClientApiContext>& context);

}  // namespace zurera
