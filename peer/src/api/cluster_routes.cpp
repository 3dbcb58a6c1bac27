/*
 * Answers the client API's cluster routes: list the stored memberships, list the lobby's clusters,
 * create, join and leave. Create and join check the request, call the lobby, and then pass its
 * answer to one shared step that commits the membership to the configuration and builds the reply.
 * Leaving changes only local state through the same commit and does not call the lobby from here.
 * Handlers read the configuration through short callbacks that return copies, so no reference into
 * it is held across an await.
 */
#include "api/cluster_routes.hpp"

#include <algorithm>

#include "api/body_reading.hpp"
#include "api/client_views.hpp"
#include "api/cluster_lobby.hpp"
#include "api/dashboard.hpp"
#include "api/membership_commit.hpp"
#include "api/network_resync.hpp"
#include "api/network_views.hpp"
#include "config/membership_ops.hpp"
#include "lobby/lobby_calls.hpp"
#include "platform/core/case_mapping.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::core::trim_unicode;

namespace {

// For failures of the lobby calls. A failed local commit answers 500 instead, so a caller can tell
// which side went wrong.
constexpr unsigned kBadGateway = 502;

asio::awaitable<http::Response> list_clusters(SharedNetworkRoutesContext context, http::Request&) {
  auto memberships = context->config->read([](const ClientConfig& config) { return config.clusters; });
  co_return view_reply(cluster_list_reply(std::move(memberships)));
}

asio::awaitable<http::Response> list_public_clusters(SharedNetworkRoutesContext context, http::Request&) {
  auto peer_id = context->config->read([](const ClientConfig& config) { return config.peer_id; });
  auto listed =
      co_await list_lobby_clusters(context->http, context->tx_db, context->lobby_host, std::move(peer_id));
  if (!listed) co_return plain_error_response(kBadGateway, std::move(listed.error()));
  std::vector<PublicClusterView> views;
  views.reserve(listed->size());
  // Narrows each lobby entry to id, name and continent; its other fields do not reach the client.
  for (const auto& entry : *listed)
    views.push_back({entry.cluster_id.to_string(), entry.name, entry.continent});
  co_return view_reply(views);
}

// Stores the lobby's answer (a known cluster keeps its secrets and flags),
// tells the cluster manager and answers the stored membership.
asio::awaitable<http::Response> store_joined(const NetworkRoutesContext& context,
                                             const ClusterResponse& joined,
                                             std::optional<std::string> password) {
  const ClusterMembership membership = cluster_membership_from_lobby(joined, std::move(password));
  // The callback refers to the membership in this frame, which outlives the awaited commit. The
  // same object then supplies the reply.
  const auto upsert = [&membership](ClientConfig& config) {
    upsert_cluster_membership(config, membership);
    return true;
  };
  auto done = co_await commit_membership_change(context, upsert, resync_clusters);
  if (!done) co_return plain_error_response(500, std::move(done.error()));
  co_return view_reply(cluster_membership_view(membership));
}

asio::awaitable<http::Response> create_cluster(SharedNetworkRoutesContext context, http::Request& request) {
  auto body = read_json_body<CreateClusterBody>(request);
  if (!body) co_return body.error().response();
  auto peer_id = context->config->read([](const ClientConfig& config) { return config.peer_id; });
  // A cluster is created in a peer's name, so this is checked before the visibility and before
  // anything is sent.
  if (!peer_id) co_return plain_error_response(400, "peer not registered");
  // A missing visibility counts as "private". The comparison ignores ASCII case, so "PUBLIC" is
  // refused with 403, while "Private" goes to the lobby as written.
  const std::string visibility = body->visibility.value_or("private");
  if (platform::core::equals_ignore_ascii_case(visibility, "public")) {
    co_return plain_error_response(403, "public clusters can only be created via admin API");
  }
  std::string lobby_body = cluster_create_body(*peer_id, *body, visibility);
  auto created = co_await create_cluster_at_lobby(context->http, context->lobby_host, std::move(lobby_body));
  if (!created) co_return plain_error_response(kBadGateway, std::move(created.error()));
  // The helper takes the context and the lobby's answer by reference, so it must be awaited here,
  // while this frame still holds them. The password comes from the request body.
  co_return co_await store_joined(*context, *created, body->password);
}

// A member that is absent or only blanks counts as missing.
bool has_text(const std::optional<std::string>& text) {
  return text && !trim_unicode(*text).empty();
}

asio::awaitable<http::Response> join_cluster(SharedNetworkRoutesContext context, http::Request& request) {
  auto body = read_json_body<JoinClusterBody>(request);
  if (!body) co_return body.error().response();
  const bool has_id = has_text(body->cluster_id);
  const bool has_name = has_text(body->name);
  // Filled by one of the two lobby calls below; the remaining case returns early. The id takes
  // precedence: id and name join by id with the name sent along, an id alone joins without a name,
  // a name alone uses the lookup by name, and neither gives 400.
  Result<ClusterResponse> joined;
  if (has_id) {
    // A name of only blanks is dropped rather than passed on. Otherwise the join body would carry
    // an empty name and the failure text would speak of a private cluster.
    std::optional<std::string> name = has_name ? body->name : std::nullopt;
    joined = co_await join_cluster_by_id(context->http, context->lobby_host, *body->cluster_id,
                                         std::move(name), body->password);
  } else if (has_name) {
    joined = co_await join_cluster_via_lobby(context->http, context->lobby_host, *body->name, body->password);
  } else {
    co_return plain_error_response(400, "cluster_id or name required (private clusters need both)");
  }
  if (!joined) co_return plain_error_response(kBadGateway, std::move(joined.error()));
  co_return co_await store_joined(*context, *joined, body->password);
}

asio::awaitable<http::Response> delete_cluster(SharedNetworkRoutesContext context, http::Request& request) {
  // An owned copy of the path parameter, since the callback below refers to it until the commit
  // has finished.
  const std::string cluster_id(request.param("id"));
  const auto remove = [&cluster_id](ClientConfig& config) {
    // Removes every entry whose id text equals the parameter exactly. An unknown id removes
    // nothing and still goes through the commit, so it too ends in 204 when that succeeds.
    std::erase_if(config.clusters, [&](const ClusterMembership& m) { return m.cluster_id == cluster_id; });
    // The separate single-cluster value is cleared only once the list is empty. With two
    // memberships, removing one leaves it untouched; removing the second resets it.
    if (config.clusters.empty()) config.cluster.reset();
    return true;
  };
  auto done = co_await commit_membership_change(*context, remove, resync_clusters);
  if (!done) co_return plain_error_response(500, std::move(done.error()));
  co_return http::Response::empty(204);
}

}  // namespace

// The context is passed on without being moved, because each registration needs it. The fixed
// "public" path and the "{id}" path use different methods, so a GET for the public list does not
// compete with the delete route.
void add_cluster_routes(http::Router& router, SharedNetworkRoutesContext context) {
  router.get("/api/client/clusters", bind_network(context, list_clusters));
  router.get("/api/client/clusters/public", bind_network(context, list_public_clusters));
  router.post("/api/client/clusters/create", bind_network(context, create_cluster));
  router.post("/api/client/clusters/join", bind_network(context, join_cluster));
  router.del("/api/client/clusters/{id}", bind_network(context, delete_cluster));
}

}  // namespace zurera
