/*
 * Builds the shared peer record and cuts from it the narrower contexts that the HTTP routes, the
 * proxy and the local model runs take. build_app_state comes first: it wires the LLM registry to a
 * publisher that writes each changed catalogue to the peer state, raises a generation counter and
 * wakes the network managers. The context builders then copy handles out of the finished record,
 * so a change made through one context is seen through the others. Settings held as plain values,
 * such as the port and the bind address, are copied as they stand at that moment.
 */
#include "peer_core/app_state.hpp"

#include <boost/asio/thread_pool.hpp>

#include "agent_compat/env_switch.hpp"
#include "api/registration_turn.hpp"
#include "llm_backend/backend.hpp"
#include "llm_backend/model_listing.hpp"
#include "llm_registry/llm_registry_secrets.hpp"
#include "platform/runtime/blocking_pools.hpp"

namespace zurera {

namespace http = platform::http;

namespace {

// Threads for blocking work that is not the store's (GPU vendor tools).
constexpr std::size_t kBlockingThreads = 2;

// The limits are kGeneralRequestTimeout for a whole request and kHttpConnectTimeout for its
// connect phase. When no client can be made with them, the second attempt uses default options, so
// neither of these two limits is set on the fallback.
http::Client general_http_client() {
  http::ClientOptions options;
  options.total_timeout = kGeneralRequestTimeout;
  options.connect_timeout = kHttpConnectTimeout;
  if (auto client = http::Client::create(options)) return *client;
  return *http::Client::create(http::ClientOptions{});
}

// The keys were stored under the identity of their time; ask for the current
// one at each read so a new registration is followed.
SecretIdentity peer_secret_identity(std::shared_ptr<PeerState> peer) {
  return [peer = std::move(peer)] {
    // An empty id becomes none instead of an empty string: peer_id "p1" with an empty service_id
    // gives the pair {"p1", none}.
    auto or_none = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
    // Both ids are taken in one with call, so that the pair comes from a single view of the record
    // and not from before and after a registration.
    return peer->with([&](const PeerStateRecord& current) {
      return std::pair{or_none(current.peer_id), or_none(current.service_id)};
    });
  };
}

// Every catalogue whose models changed, whichever listing or check installed
// it: the peer's shown copy, a new version (each lobby session advertises it
// as changed) and one resync notice to each network manager (the lobby
// sessions advertise, the swarm nodes announce).
CatalogPublisher catalog_publisher(std::shared_ptr<PeerState> peer,
                                   std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                   ManagerResync resync) {
  // The closure owns its handles and outlives this call inside the registry. The order of its
  // steps matters: the peer's copy is written first, then the counter grows, then the managers are
  // woken, so whoever reacts to the new number or to the notice finds this catalogue, or a later
  // one, already in the peer state.
  return [peer = std::move(peer), generation = std::move(generation),
          resync = std::move(resync)](const LocalCatalog& catalog) {
    publish_local_catalog(*peer, catalog);
    generation->fetch_add(1);
    notify_managers(resync);
  };
}

SharedLlmRegistry build_llm_registry(const std::shared_ptr<LlmClientCell>& llm_http, const TxDb& db,
                                     const std::shared_ptr<PeerState>& peer,
                                     const boost::asio::any_io_executor& blocking, CatalogPublisher publish) {
  // The key lookup gets the identity callback and so follows the peer's current ids, while the two
  // presence checks are given the store alone. The GPU tools probe receives the executor of the
  // small blocking pool, which keeps its work off the threads that serve requests.
  return new_llm_registry(LlmRegistryServices{
      .llm_client = llm_http,
      .api_key = tx_db_api_key_lookup(db, peer_secret_identity(peer)),
      .has_api_key = tx_db_api_key_presence(db),
      .has_admin_token = tx_db_admin_token_presence(db),
      .gpu_tools = host_gpu_tools_probe(GpuVendorRun{blocking, {}}),
      .publish_catalog = std::move(publish),
  });
}

}  // namespace

bool try_send_network_control(NetworkControlChannel& channel, NetworkControlMessage message) {
  // The error code is the first value of the channel's signature. A default one means success, so
  // the receiver sees an ordinary message; false comes back when the message was not taken.
  return channel.try_send(boost::system::error_code{}, message);
}

bool try_send_moderation(PeerModerationChannel& channel, PeerModerationAction action) {
  // The loop that forwards moderation ends as soon as it receives a set error code, so an action
  // has to travel with an empty one.
  return channel.try_send(boost::system::error_code{}, std::move(action));
}

std::shared_ptr<AppState> build_app_state(AppStateParts parts, const ClientConfig& config) {
  auto blocking = platform::runtime::make_blocking_pool(kBlockingThreads);
  auto llm_http = std::make_shared<LlmClientCell>(make_llm_http_client(config));
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Must run before the record below is filled: it copies the store, the peer state and both
  // resync handles out of parts, and those members are moved from afterwards. The publisher also
  // keeps its own handle to generation, the same counter that the record later exposes as
  // catalog_generation.
  auto registry =
      build_llm_registry(llm_http, parts.tx_db, parts.peer_state, blocking->get_executor(),
                         catalog_publisher(parts.peer_state, generation,
                                           ManagerResync{parts.cluster_resync, parts.swarm_resync}));

  // The initializers have to follow the declaration order of AppState. lobby_clock is not named
  // here and so keeps its default, the steady session clock.
  auto state = std::make_shared<AppState>(AppState{
      .llm_registry = std::move(registry),
      .http = general_http_client(),
      .llm_http = std::move(llm_http),
      .peer_state = std::move(parts.peer_state),
      // ZURERA_AGENT_DEBUG is read here, once.
      .agent_debug = std::make_shared<AgentDebugStore>(agent_debug_enabled()),
      .config = std::move(parts.config),
      .lobby_host = std::move(parts.lobby_host),
      .port = parts.port,
      .bind_address = std::move(parts.bind_address),
      .network_control = std::move(parts.network_control),
      .cluster_resync = std::move(parts.cluster_resync),
      .swarm_resync = std::move(parts.swarm_resync),
      .setup_complete = std::make_shared<std::atomic<bool>>(parts.setup_complete),
      .llm_ready = std::make_shared<std::atomic<bool>>(false),
      .catalog_generation = std::move(generation),
      .gpu_monitor = std::make_shared<GpuMonitorState>(),
      .gpu_probe = gpu_probe_mode(),
      .tx_db = std::move(parts.tx_db),
      .request_rates = std::move(parts.request_rates),
      .connections = std::move(parts.connections),
      .peer_moderation = std::move(parts.peer_moderation),
      .ice_servers = std::make_shared<IceServerList>(),
      .proxy_remote_limits = RemoteLimits{},
      .blocking = std::move(blocking),
      .model_runs = std::make_shared<ModelRunBoard>(),
      .offers = std::make_shared<OfferBoard>(),
      .lobby_state = std::make_shared<LobbyState>(),
      .lobby_links = std::make_shared<LobbyLinks>(),
      .network_models = std::make_shared<NetworkModelMaps>(),
      .network_catalog_generation = std::make_shared<CatalogGeneration>(),
      .lobby_sessions = std::make_shared<LobbySessions>(),
      .vault_endpoint = std::make_shared<VaultEndpoint>(),
  });
  // Without a configured peer id the lobby state starts with an empty own_peer_id.
  state->lobby_state->with([&](LobbyState::Data& lobby) { lobby.own_peer_id = config.peer_id.value_or(""); });
  return state;
}

PublishCatalog network_catalog_publisher(const AppState& state) {
  return [peer = state.peer_state, generation = state.network_catalog_generation](CatalogSnapshot snapshot) {
    // The generation test and the store share one with call. Apart, rebuild 4 could pass the test,
    // rebuild 5 could pass and store its catalogue, and then 4 would overwrite it with older data.
    peer->with([&](PeerStateRecord& locked) {
      if (generation->accept(snapshot.generation)) locked.network_catalog = std::move(snapshot.catalog);
    });
  };
}

std::shared_ptr<ProxyContext> proxy_context(const AppState& state) {
  // Each call reads the proxy settings from the environment again, so a context that exists
  // already keeps the settings it was built with.
  return std::make_shared<ProxyContext>(ProxyContext{.llm_registry = state.llm_registry,
                                                     .peer_state = state.peer_state,
                                                     .config = state.config,
                                                     .agent_debug = state.agent_debug,
                                                     .setup_complete = state.setup_complete,
                                                     .tx_db = state.tx_db,
                                                     .proxy_remote_limits = state.proxy_remote_limits,
                                                     .settings = proxy_settings_from_env()});
}

std::shared_ptr<ClientApiContext> client_api_context(const AppState& state) {
  // Stays empty when there is no network control channel. Calling an empty std::function throws,
  // so a user of start_network has to test it first.
  std::function<void()> start_network;
  if (state.network_control) {
    start_network = [channel = state.network_control] {
      // The result is dropped on purpose of not waiting: with a full queue the request to start is
      // lost and the route still returns at once.
      try_send_network_control(*channel, NetworkControlMessage::start);
    };
  }
  // An executor does not keep its thread pool alive; the pool belongs to the state, which
  // therefore has to outlive the work posted through these contexts.
  const auto blocking = state.blocking->get_executor();
  auto network =
      std::make_shared<NetworkRoutesContext>(NetworkRoutesContext{.config = state.config,
                                                                  .peer_state = state.peer_state,
                                                                  .tx_db = state.tx_db,
                                                                  .http = state.http,
                                                                  .lobby_host = state.lobby_host,
                                                                  .resync = state.resync(),
                                                                  .start_swarm_manager = {},
                                                                  .moderation = state.peer_moderation,
                                                                  .blocking = blocking,
                                                                  .gpu_monitor = state.gpu_monitor});
  // Follows the same rule as start_network: the hook is set only with a channel present, and it
  // holds its own handle to that channel.
  if (state.network_control) {
    network->start_swarm_manager = [channel = state.network_control] {
      try_send_network_control(*channel, NetworkControlMessage::start_swarm_manager);
    };
  }
  // The RegistrationTurn is made anew in each call, so two contexts built from one state do not
  // share it.
  return std::make_shared<ClientApiContext>(
      ClientApiContext{.llm_registry = state.llm_registry,
                       .setup_complete = state.setup_complete,
                       .llm_ready = state.llm_ready,
                       .proxy = proxy_context(state),
                       .config = state.config,
                       .peer_state = state.peer_state,
                       .gpu_monitor = state.gpu_monitor,
                       .ice_servers = state.ice_servers,
                       .llm_http = state.llm_http,
                       .gpu_probe = state.gpu_probe,
                       .tx_db = state.tx_db,
                       .request_rates = state.request_rates,
                       .http = state.http,
                       .lobby_host = state.lobby_host,
                       .port = state.port,
                       .bind_address = state.bind_address,
                       .resync = state.resync(),
                       .start_network = std::move(start_network),
                       .blocking = blocking,
                       .registration_turn = std::make_shared<RegistrationTurn>(),
                       .model_runs = model_run_context(state),
                       .lobby_state = state.lobby_state,
                       .offers = state.offers,
                       .lobby_sessions = state.lobby_sessions,
                       .network = std::move(network)});
}

SharedModelRunContext model_run_context(const AppState& state) {
  // Built for the routes and again for each model start accepted in a lobby session. All of these
  // contexts point to the same run board, so a run begun through one shows up in the others. The
  // admin token lookup asks for the peer's identity when it reads, so a context made before a new
  // registration still follows it.
  return std::make_shared<const ModelRunContext>(ModelRunContext{
      .registry = state.llm_registry,
      .config = state.config,
      .runs = state.model_runs,
      .admin_token = tx_db_admin_token_lookup(state.tx_db, peer_secret_identity(state.peer_state)),
      .gpu_probe = state.gpu_probe,
      .cell_poll = {},
      .http = state.http,
      .hub_base_url = std::string(kModelHubBaseUrl),
      .scan_table = default_scan_table(),
  });
}

}  // namespace zurera
