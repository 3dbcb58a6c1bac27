#pragma once
// The LLM server routes of the client API: list, select, add, attach, detach,
// edit, remove, and the API key and admin token of a server. A route that
// changes a server does its network work first (health checks, store jobs)
// with no configuration lock held, then commits its change, finding the entry
// again in the record as it then stands, then re-syncs the registry. Every
// route answers {"servers": [...]} except select.
#include <memory>

#include "api/api_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

void add_server_routes(platform::http::Router& router, const std::shared_ptr<ClientApiContext>& context);

}  // namespace zurera
