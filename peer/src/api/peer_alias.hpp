#pragma once
// The client API also answers under /api/peer: a path beginning with
// "/api/peer" is served as the same path under "/api/client", query kept.
// A plain byte prefix, so /api/peers/x becomes /api/clients/x.
#include <optional>
#include <string>

#include "platform/http/server.hpp"

namespace zurera {

// The rewritten target, or none when the path does not begin with /api/peer.
std::optional<std::string> peer_alias_target(const platform::http::Request& request);

platform::http::Middleware rewrite_peer_alias_path();

}  // namespace zurera
