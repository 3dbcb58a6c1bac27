#pragma once
// The model routes of the client API: load, unload and delete of a local
// model (answered 204, or a status with a plain-text reason), hiding and
// showing models, and the chat tab's model list.
#include <memory>
#include <string>
#include <vector>

#include "api/api_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

// Hides (appends once) or shows (removes every copy of) the trimmed name;
// an empty name changes nothing.
void apply_model_visibility(std::vector<std::string>& hidden, std::string_view name, bool hide);

// The non-empty "name" texts of the local and the network entries, each once,
// in byte order.
std::vector<std::string> collect_known_model_names(PeerState& peer);

void add_model_routes(platform::http::Router& router, const std::shared_ptr<ClientApiContext>& context);

}  // namespace zurera
