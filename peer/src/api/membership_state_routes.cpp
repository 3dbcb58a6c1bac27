#include "api/membership_state_routes.hpp"

#include <algorithm>

#include "api/body_reading.hpp"
#include "api/dashboard.hpp"
#include "api/membership_commit.hpp"
#include "api/network_bodies.hpp"
#include "api/network_resync.hpp"
#include "network/network_actions.hpp"
#include "platform/runtime/run_blocking.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

enum class Network { cluster, swarm };

// Applies `apply` to the first membership with the id; false when none has it.
template <typename Membership, typename Apply>
bool apply_first(std::vector<Membership>& memberships, std::string Membership::*key, const std::string& id,
                 Apply& apply) {
  auto found = std::ranges::find(memberships, id, key);
  if (found == memberships.end()) return false;
  apply(*found);
  return true;
}

// The change of one membership, saved and announced; 404 when no membership
// has the path's id.
template <typename Apply>
asio::awaitable<http::Response> change_one(const NetworkRoutesContext& context, Network network,
                                           std::string id, Apply apply) {
  const auto change = [&](ClientConfig& config) {
    return network == Network::cluster
               ? apply_first(config.clusters, &ClusterMembership::cluster_id, id, apply)
               : apply_first(config.swarms, &SwarmMembership::swarm_id, id, apply);
  };
  auto resync = network == Network::cluster ? resync_clusters : resync_swarms;
  auto saved = co_await commit_membership_change(context, change, resync);
  if (!saved) co_return plain_error_response(500, std::move(saved.error()));
  if (!*saved)
    co_return plain_error_response(404,
                                   network == Network::cluster ? "cluster not found" : "swarm not found");
  co_return http::Response::empty(204);
}

std::string id_param(const http::Request& request) {
  return std::string(request.param("id"));
}

asio::awaitable<http::Response> set_connected(SharedNetworkRoutesContext context, Network network,
                                              http::Request& request, bool connected) {
  const auto apply = [connected](auto& membership) { membership.connected = connected; };
  co_return co_await change_one(*context, network, id_param(request), apply);
}

asio::awaitable<http::Response> set_maintenance(SharedNetworkRoutesContext context, Network network,
                                                http::Request& request) {
  std::string id = id_param(request);
  auto body = read_json_body<MaintenanceBody>(request);
  if (!body) co_return body.error().response();
  const auto apply = [accepting = !body->enabled](auto& membership) {
    membership.accepting_jobs = accepting;
  };
  co_return co_await change_one(*context, network, std::move(id), apply);
}

asio::awaitable<http::Response> set_schedule(SharedNetworkRoutesContext context, Network network,
                                             http::Request& request) {
  std::string id = id_param(request);
  auto body = read_json_body<ScheduleBody>(request);
  if (!body) co_return body.error().response();
  const auto apply = [schedule = *body](auto& membership) {
    if (schedule.enabled) membership.schedule_enabled = schedule.enabled;
    if (schedule.start) membership.schedule_start = schedule.start;
    if (schedule.end) membership.schedule_end = schedule.end;
  };
  co_return co_await change_one(*context, network, std::move(id), apply);
}

void announce_to_both(const NetworkRoutesContext& context) {
  notify_managers(context.resync);
}

asio::awaitable<http::Response> set_all_connected(SharedNetworkRoutesContext context, bool connected) {
  const auto change = [connected](ClientConfig& config) {
    for (auto& membership : config.clusters) membership.connected = connected;
    for (auto& membership : config.swarms) membership.connected = connected;
    return true;
  };
  auto saved = co_await commit_membership_change(*context, change, announce_to_both);
  if (!saved) co_return plain_error_response(500, std::move(saved.error()));
  co_return http::Response::empty(204);
}

asio::awaitable<http::Response> pause_all(SharedNetworkRoutesContext context, http::Request& request) {
  auto body = read_json_body<MaintenanceBody>(request);
  if (!body) co_return body.error().response();
  // The pause writes the file under the configuration's lock: on the blocking
  // pool, like every other commit, so no request thread waits on the disk.
  auto job = [config = context->config, resync = context->resync, paused = body->enabled] {
    return set_network_paused(*config, resync, paused);
  };
  auto paused = co_await platform::runtime::run_blocking(context->blocking, std::move(job));
  if (!paused) co_return plain_error_response(500, std::move(paused.error()));
  co_return http::Response::empty(204);
}

void add_twin_routes(http::Router& router, const SharedNetworkRoutesContext& context, Network network,
                     const std::string& base) {
  router.post(base + "/{id}/connect", [context, network](http::Request& request) {
    return set_connected(context, network, request, true);
  });
  router.post(base + "/{id}/disconnect", [context, network](http::Request& request) {
    return set_connected(context, network, request, false);
  });
  router.post(base + "/{id}/maintenance", [context, network](http::Request& request) {
    return set_maintenance(context, network, request);
  });
  router.put(base + "/{id}/schedule",
             [context, network](http::Request& request) { return set_schedule(context, network, request); });
}

}  // namespace

void add_membership_state_routes(http::Router& router, SharedNetworkRoutesContext context) {
  add_twin_routes(router, context, Network::cluster, "/api/client/clusters");
  add_twin_routes(router, context, Network::swarm, "/api/client/swarms");
  router.post("/api/client/network/disconnect-all",
              [context](http::Request&) { return set_all_connected(context, false); });
  router.post("/api/client/network/connect-all",
              [context](http::Request&) { return set_all_connected(context, true); });
  router.post("/api/client/network/pause-all", bind_network(context, pause_all));
}

}  // namespace zurera
