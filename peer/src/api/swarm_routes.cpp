/*
 * Serves the swarm membership requests by editing the client configuration and answering with
 * views built from it. The three changing handlers follow one path: a small function edits the
 * ClientConfig it is handed, commit_membership_change runs with that function and resync_swarms,
 * and a failed commit becomes a 500. The edit functions capture locals of their handler by
 * reference, which works because the handler stays suspended at the co_await until the commit is
 * done. Listing changes no membership: it lays the current configuration over a copy of the peer's
 * swarm views.
 */
#include "api/swarm_routes.hpp"

#include <algorithm>

#include "api/body_reading.hpp"
#include "api/client_views.hpp"
#include "api/dashboard.hpp"
#include "api/membership_commit.hpp"
#include "api/membership_views.hpp"
#include "api/network_bodies.hpp"
#include "api/network_resync.hpp"
#include "api/network_views.hpp"
#include "config/client_config_env.hpp"
#include "config/lobby_url.hpp"
#include "config/membership_ops.hpp"
#include "lobby/lobby_records.hpp"
#include "platform/core/text.hpp"
#include "platform/core/unix_clock.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// A peer that only knew clusters and now has a swarm: "swarm" without
// cluster memberships, "both" with some. "swarm" and "both" stay.
void apply_swarm_mode_rule(ClientConfig& config) {
  // Call this after the membership was inserted: with swarms still empty it returns at once. For
  // example, cluster mode with two clusters and a first swarm becomes both, while cluster mode
  // with no clusters becomes swarm.
  if (config.swarms.empty() || config.p2p_mode != NetworkScope::cluster) return;
  config.p2p_mode = config.clusters.empty() ? NetworkScope::swarm : NetworkScope::both;
}

// The lobby's bootnodes; any failure gives none and the join goes on without.
asio::awaitable<std::vector<std::string>> lobby_bootnodes(const NetworkRoutesContext& context,
                                                          const std::string& lobby_host) {
  std::string url = lobby_http_url(lobby_host, "/api/public/p2p/bootnodes");
  http::Headers no_headers;
  auto reply = co_await context.http.get(std::move(url), std::move(no_headers));
  // A call that failed and a reply that is not ok() end the same way, and so does a body that
  // cannot be read below. The caller cannot tell these from a lobby that lists no bootnodes.
  if (!reply || !reply->ok()) co_return std::vector<std::string>{};
  auto listed = read_bootnodes_response(reply->body);
  if (!listed) co_return std::vector<std::string>{};
  co_return std::move(listed->bootnodes);
}

asio::awaitable<http::Response> list_swarms(SharedNetworkRoutesContext context, http::Request&) {
  refresh_swarm_status(*context);
  // One snapshot feeds both the views and the mode, so the reply cannot mix two states of the
  // configuration.
  const ClientConfig config = context->config->snapshot();
  // The lambda returns by value, so the views are a copy and follow_memberships below does not
  // touch the peer state.
  auto views = context->peer_state->with([](PeerStateRecord& peer) { return peer.swarm_views; });
  // The GPU monitor is optional; without one the thermal guard counts as inactive.
  const bool thermal_active =
      context->gpu_monitor && context->gpu_monitor->snapshot().gpu_thermal_guard.active;
  follow_memberships(views, config, thermal_active, static_cast<std::int64_t>(unix_seconds_now()));
  const NetworkScope mode = config.p2p_mode;
  co_return json_reply(serialize_swarm_list(mode, views));
}

asio::awaitable<http::Response> create_swarm(SharedNetworkRoutesContext context, http::Request& request) {
  auto body = read_json_body<CreateSwarmBody>(request);
  if (!body) co_return body.error().response();
  // Built before the commit so that the membership stored and the one shown in the reply are the
  // same object.
  const SwarmMembership membership = new_swarm_membership(body->name, body->p2p_token);
  const auto add = [&membership](ClientConfig& config) {
    upsert_swarm_membership(config, membership);
    apply_swarm_mode_rule(config);
    return true;
  };
  auto done = co_await commit_membership_change(*context, add, resync_swarms);
  if (!done) co_return plain_error_response(500, std::move(done.error()));
  co_return view_reply(swarm_membership_view(membership));
}

asio::awaitable<http::Response> join_swarm(SharedNetworkRoutesContext context, http::Request& request) {
  auto body = read_json_body<JoinSwarmBody>(request);
  if (!body) co_return body.error().response();
  // Trimming comes before the emptiness test, so a token of blanks alone is refused with 400. The
  // trimmed text is also what is searched for and stored below.
  const std::string token(platform::core::trim_unicode(body->p2p_token));
  if (token.empty()) co_return plain_error_response(400, "p2p_token required");

  // The bootnodes of a new membership are chosen before the configuration is
  // changed: the lobby is asked with no lock held. A token that is known now
  // but left meanwhile still gets the environment's.
  const ClientConfig before = context->config->snapshot();
  // The first source that has entries wins: the body, then the environment, then the lobby. The
  // lobby is asked only for a token missing from the snapshot, since a known membership would not
  // use its answer.
  std::vector<std::string> bootnodes = body->bootnodes;
  if (bootnodes.empty()) bootnodes = bootnodes_from_env();
  if (bootnodes.empty() && !swarm_membership_by_token(before, token)) {
    bootnodes = co_await lobby_bootnodes(*context, before.lobby_host);
  }

  // Filled inside the edit function and read after the commit for the reply, so it must outlive
  // the co_await.
  SwarmMembership joined;
  const auto join = [&](ClientConfig& config) {
    // The token is looked up again in the configuration being edited, because memberships may have
    // changed since the snapshot while the lobby was asked.
    auto known = std::ranges::find(config.swarms, token, &SwarmMembership::p2p_token);
    if (known != config.swarms.end()) {
      // Joining again keeps the stored name unless the body brings one, and marks the membership
      // connected.
      if (body->name) known->name = body->name;
      known->connected = true;
      // Tests the body's list, not the merged one: bootnodes from the environment do not replace
      // those of a known membership. With two in the environment and none in the body, a known
      // swarm keeps its own and a new one gets the two.
      if (!body->bootnodes.empty()) known->bootnodes = body->bootnodes;
      joined = *known;
    } else {
      joined = new_swarm_membership(body->name, token);
      joined.bootnodes = bootnodes;
      upsert_swarm_membership(config, joined);
    }
    apply_swarm_mode_rule(config);
    return true;
  };
  auto done = co_await commit_membership_change(*context, join, resync_swarms);
  if (!done) co_return plain_error_response(500, std::move(done.error()));
  co_return view_reply(swarm_membership_view(joined));
}

asio::awaitable<http::Response> delete_swarm(SharedNetworkRoutesContext context, http::Request& request) {
  const std::string swarm_id(request.param("id"));
  const auto remove = [&swarm_id](ClientConfig& config) {
    // An id that matches nothing erases nothing, and the reply is still 204 when the commit
    // succeeds.
    std::erase_if(config.swarms, [&](const SwarmMembership& m) { return m.swarm_id == swarm_id; });
    return true;
  };
  auto done = co_await commit_membership_change(*context, remove, resync_swarms);
  if (!done) co_return plain_error_response(500, std::move(done.error()));
  co_return http::Response::empty(204);
}

}  // namespace

void add_swarm_routes(http::Router& router, SharedNetworkRoutesContext context) {
  router.get("/api/client/swarms", bind_network(context, list_swarms));
  router.post("/api/client/swarms", bind_network(context, create_swarm));
  router.post("/api/client/swarms/join", bind_network(context, join_swarm));
  // The name in braces must stay "id", since delete_swarm reads the path parameter under that
  // name.
  router.del("/api/client/swarms/{id}", bind_network(context, delete_swarm));
}

}  // namespace zurera
