/*
 * Gathers what the peer knows into one ClientStatusView for the status reply. build_client_status
 * first refreshes the swarm views and the blocked flags in the shared peer state, then copies that
 * state in one step and completes the copy with data from the monitors, the offer board and the
 * LLM registry. The lobby is asked in a separate coroutine that writes its findings to the peer
 * state for a later reply. An atomic flag in the context keeps these looks at the lobby from
 * overlapping.
 */
#include "api/client_status.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_set>

#include "api/membership_views.hpp"
#include "api/status_sources.hpp"
#include "config/lobby_url.hpp"
#include "lobby/lobby_monitor.hpp"
#include "lobby/lobby_records.hpp"
#include "network/connection_views.hpp"
#include "network/view_builders.hpp"
#include "platform/core/unix_clock.hpp"
#include "platform/json/uuid.hpp"
#include "platform/runtime/spawn.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

namespace asio = boost::asio;

std::string client_url(std::string_view bind_address, std::uint16_t port) {
  std::string host(bind_address);
  if (host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  return "http://" + host + ":" + std::to_string(port);
}

std::string lobby_api_url(std::string_view lobby_host) {
  const LobbyAddress normalised = normalize_lobby_address(lobby_host);
  return (normalised.tls ? "https://" : "http://") + normalised.address;
}

// Walks clusters and swarms with the same test, so the flags speak for all memberships together.
NetworkFlags network_flags(const ClientConfig& config) {
  bool any_connected = false;
  bool any_accepting = false;
  auto look = [&](const auto& membership) {
    // A disconnected membership is left out before its accepting_jobs is read, so it cannot keep
    // the network from counting as paused.
    if (!membership.connected.value_or(true)) return;
    any_connected = true;
    if (membership.accepting_jobs.value_or(true)) any_accepting = true;
  };
  std::ranges::for_each(config.clusters, look);
  std::ranges::for_each(config.swarms, look);
  // The two flags are never true together. A connected cluster that accepts no jobs beside a
  // disconnected swarm that would accept them gives paused; with nothing connected only
  // disconnected is set.
  return NetworkFlags{.paused = any_connected && !any_accepting, .disconnected = !any_connected};
}

// Each failure on the way returns early and leaves the previous balance in place. The service id
// is copied out and the balance written back in separate with() calls, so no with() callback spans
// the network wait.
asio::awaitable<void> refresh_credit_balance(platform::http::Client http,
                                             std::shared_ptr<PeerState> peer_state, std::string lobby_host) {
  const std::string service_id = peer_state->with([](PeerStateRecord& peer) { return peer.service_id; });
  if (service_id.empty()) co_return;
  // The URL is built from the parsed UUID, so text that does not parse never becomes part of the
  // path.
  const auto uuid = platform::json::Uuid::parse(service_id);
  if (!uuid) co_return;
  const std::string url =
      lobby_http_url(lobby_host, "/api/public/services/" + uuid->to_string() + "/credits");
  auto reply = co_await http.get(url);
  if (!reply || !reply->ok()) co_return;
  auto credits = read_service_credits_response(reply->body);
  if (!credits) co_return;
  peer_state->with([&](PeerStateRecord& peer) { peer.credit_balance = credits->balance; });
}

namespace {

// Unlike the balance, this flag is written after each probe, so an unreachable lobby turns it
// false instead of leaving the old value.
asio::awaitable<void> refresh_lobby_connected(platform::http::Client http,
                                              std::shared_ptr<PeerState> peer_state, std::string lobby_host) {
  const bool reachable = co_await probe_lobby(http, std::move(lobby_host), kLobbyProbeTimeout);
  peer_state->with([&](PeerStateRecord& peer) { peer.lobby_connected = reachable; });
}

// The two lobby calls side by side; the flag goes down when both are done.
asio::awaitable<void> look_at_lobby(platform::http::Client http, std::shared_ptr<PeerState> peer_state,
                                    std::string lobby_host, std::shared_ptr<std::atomic<bool>> running) {
  using namespace asio::experimental::awaitable_operators;
  // The destructor lowers the flag however the coroutine ends, by an exception too. A flag left up
  // would keep every later look from starting.
  struct Lower {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Lower() { flag->store(false); }
  } lower{std::move(running)};
  // The operator runs both calls at once and resumes when both have finished.
  co_await (refresh_credit_balance(http, peer_state, lobby_host) &&
            refresh_lobby_connected(http, peer_state, lobby_host));
}

// Starts a look at the lobby unless one runs: the reply never waits for it,
// the next one shows what it found (a silent lobby would hold every poll).
void look_at_lobby_beside(const ClientApiContext& context, const asio::any_io_executor& executor,
                          const std::string& lobby_host) {
  // exchange(true) tests and claims the flag in one step, so of two simultaneous polls only one
  // starts a look. The peer state is tested first: without it the function returns before raising
  // a flag that nobody would lower.
  if (!context.peer_state || context.status_lobby_look->exchange(true)) return;
  // The spawned coroutine can outlive the request, so it takes its own copies of the client, the
  // pointers and the host, and no reference to the context.
  platform::runtime::spawn(
      executor, "status lobby look",
      look_at_lobby(context.http, context.peer_state, lobby_host, context.status_lobby_look));
}

// The views of the previous round are passed to the builder and then replaced by its result. The
// peer state must be set here.
void refresh_swarm_views(const ClientApiContext& context, std::int64_t now) {
  const ClientConfig config = context.config->snapshot();
  context.peer_state->with([&](PeerStateRecord& peer) {
    peer.swarm_views = build_swarm_views(config.swarms, peer.swarm_views, config, now);
  });
}

// One view per configured cluster: the cluster manager's when it has one, else
// one built from the membership (no session).
std::vector<ClusterStatusView> cluster_views(const ClientConfig& config,
                                             const std::vector<ClusterStatusView>& current,
                                             bool thermal_active, std::int64_t now) {
  // The result follows the order of the configuration, and views of clusters no longer configured
  // drop out. With A and B configured and views present for B and C, the result is a fresh A and
  // the present B.
  std::vector<ClusterStatusView> views;
  for (const auto& membership : config.clusters) {
    auto it = std::ranges::find(current, membership.cluster_id, &ClusterStatusView::cluster_id);
    if (it != current.end()) {
      views.push_back(*it);
    } else {
      // Called with a single membership; front() relies on the builder returning a view for it.
      auto fresh = build_cluster_runtime_views({membership}, {}, {}, {}, thermal_active, config, now);
      views.push_back(std::move(fresh.front()));
    }
  }
  return views;
}

// The blocked flags of the connections follow the blocked-peer table; a table
// that cannot be read blocks nobody.
asio::awaitable<void> refresh_blocked_flags(const ClientApiContext& context) {
  // The table is read before the peer state is entered, so no with() callback spans the database
  // wait.
  auto blocked = co_await tx_db_list_blocked_peers(context.tx_db);
  std::unordered_set<std::string> ids;
  if (blocked) {
    for (const auto& record : *blocked) ids.insert(record.peer_id);
  }
  // Each flag is assigned anew, not only raised, so a peer taken off the list loses its mark at
  // the next status.
  context.peer_state->with([&](PeerStateRecord& peer) {
    for (auto& connection : peer.runtime_views.connections)
      connection.blocked = ids.contains(connection.peer_id);
  });
}

// Holds its own copies, taken in one with() call so that the values belong to the same moment. The
// rest of the build can change or move them without touching the peer state.
struct RuntimeSnapshot {
  std::string peer_id;
  std::string service_id;
  std::int64_t credit_balance = 0;
  bool lobby_connected = false;
  std::vector<ClusterStatusView> clusters;
  std::vector<SwarmStatusView> swarms;
  std::optional<LocalCatalog> local_catalog;
  NetworkCatalog network_catalog;
  RuntimeViews views;
};

}  // namespace

// The refreshes must come before the snapshot, or the reply would show the swarm views and blocked
// flags of the previous round. The context is held by reference across several waits, so the
// caller must keep it alive until the reply is done.
asio::awaitable<ClientStatusView> build_client_status(const ClientApiContext& context) {
  const auto now = static_cast<std::int64_t>(unix_seconds_now());
  refresh_swarm_views(context, now);
  const ClientConfig config = context.config->snapshot();
  look_at_lobby_beside(context, co_await asio::this_coro::executor, config.lobby_host);
  co_await refresh_blocked_flags(context);

  const GpuPublished gpu = context.gpu_monitor ? context.gpu_monitor->snapshot() : GpuPublished{};
  // The values are matched to the fields by position, so their order has to follow the declaration
  // of RuntimeSnapshot.
  RuntimeSnapshot runtime = context.peer_state->with([](PeerStateRecord& peer) {
    return RuntimeSnapshot{peer.peer_id,         peer.service_id,      peer.credit_balance,
                           peer.lobby_connected, peer.cluster_views,   peer.swarm_views,
                           peer.local_catalog,   peer.network_catalog, peer.runtime_views};
  });
  // Has to run before cluster_views below, which copies its views from runtime.clusters. This and
  // the two connection refreshes change only the snapshot.
  if (context.lobby_state) apply_lobby_record(context.lobby_state->status_record(), runtime.clusters);
  refresh_connection_ages(runtime.views.connections, std::chrono::steady_clock::now());
  if (context.request_rates)
    refresh_connection_stats(runtime.views.connections, *context.request_rates, unix_seconds_now());
  OfferBoardRecord board = context.offers ? context.offers->snapshot() : OfferBoardRecord{};
  std::vector<LocalModelRunView> local_runs;
  if (context.model_runs && context.model_runs->runs) local_runs = context.model_runs->runs->snapshot();
  auto servers = co_await llm_server_views(*context.llm_registry, config);

  ClientStatusView view;
  view.peer_id = std::move(runtime.peer_id);
  view.service_id = std::move(runtime.service_id);
  view.service_name = config.service_name.value_or("");
  view.lobby_host = config.lobby_host;
  view.lobby_api_url = lobby_api_url(config.lobby_host);
  view.proxy_port = context.port;
  view.proxy_bind = context.bind_address;
  view.client_url = client_url(context.bind_address, context.port);
  view.clusters = cluster_views(config, runtime.clusters, gpu.gpu_thermal_guard.active, now);
  follow_memberships(view.clusters, config, gpu.gpu_thermal_guard.active, now);
  view.swarms = std::move(runtime.swarms);
  follow_memberships(view.swarms, config, gpu.gpu_thermal_guard.active, now);
  view.p2p_mode = config.p2p_mode;
  view.credit_balance = runtime.credit_balance;
  view.lobby_connected = runtime.lobby_connected;
  view.setup_complete = config.setup_complete;
  // Counted before the list is moved into the view on the next statement.
  view.attached_server_count = static_cast<std::uint64_t>(
      std::ranges::count_if(servers, [](const LlmServerView& s) { return s.attached; }));
  view.llm_servers = std::move(servers);
  // Only the entries are moved out of the catalogue; its gpu_status is still read below.
  if (runtime.local_catalog) {
    view.local_model_collisions = runtime.local_catalog->collisions;
    view.local_models = std::move(runtime.local_catalog->entries);
  }
  view.network_models = std::move(runtime.network_catalog);
  view.hidden_models = config.hidden_models;
  // The GPU monitor's value comes first, then the one stored with the local catalogue, and
  // otherwise the field stays empty.
  view.gpu_host = gpu.gpu_host ? gpu.gpu_host
                               : (runtime.local_catalog ? runtime.local_catalog->gpu_status : std::nullopt);
  view.gpu_history = gpu.gpu_history;
  view.connections = std::move(runtime.views.connections);
  view.model_start_requests = std::move(board.model_starts);
  view.incoming_model_offers = std::move(board.model_offers);
  view.incoming_connection_offers = std::move(board.connection_offers);
  view.local_model_runs = std::move(local_runs);
  view.settings = settings_view(config);
  const NetworkFlags flags = network_flags(config);
  view.network_paused = flags.paused;
  view.network_disconnected = flags.disconnected;
  view.gpu_thermal_guard = gpu.gpu_thermal_guard;
  co_return view;
}

}  // namespace zurera
