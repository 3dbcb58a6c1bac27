/*
 * Binds the peer core's hooks to the lobby, the LLM registry, the GPU probe and the vault
 * listener. default_peer_core_parts hands the main run its registration, location, monitor,
 * manager and vault functions; the registry sync and the GPU sampler are called through
 * PeerServices instead. The adapters capture shared handles from AppState, so the tasks they feed
 * read current values and keep those objects alive. Tasks spawned here go into the run's task set,
 * which ends them at the stop.
 */
#include "peer_core/peer_core_parts.hpp"

#include <boost/asio/this_coro.hpp>

#include "config/client_config_env.hpp"
#include "config/client_config_file.hpp"
#include "gpu/gpu_guard_config.hpp"
#include "gpu/gpu_history.hpp"
#include "gpu/probe_mode.hpp"
#include "llm_backend/model_listing.hpp"
#include "llm_registry/llm_monitor.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "lobby/lobby_calls.hpp"
#include "lobby/lobby_monitor.hpp"
#include "network/network_actions.hpp"
#include "peer_core/cluster_sessions.hpp"
#include "peer_core/ip_location.hpp"
#include "peer_core/swarm_start.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "sidecar/vault_listener.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

// The configuration is changed only after a successful reply; on a refusal it keeps its former
// identity and the whole error, status included, goes to the caller. `config` and `db` are
// references held across the request, so they must outlive the await.
asio::awaitable<std::expected<void, RegistrationError>> register_into_config(
    const platform::http::Client& lobby, const TxDb& db, ClientConfig& config,
    std::optional<std::string> peer_id, std::optional<ServiceCredentials> credentials) {
  PeerRegistrationInputs inputs;
  inputs.lobby_address = config.lobby_host;
  inputs.peer_id = std::move(peer_id);
  if (credentials) {
    inputs.service_name = std::move(credentials->name);
    inputs.service_password = std::move(credentials->password);
  }
  auto reply = co_await register_peer_with_lobby_detailed(lobby, db, std::move(inputs));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  apply_registration_result(config, *reply);
  co_return std::expected<void, RegistrationError>();
}

bool refusal_names_the_peer_unknown(const RegistrationError& error) {
  return error.status == 404 || error.status == 410;
}

// Takes its own copy of the configuration and returns the reply without applying it: the caller
// decides whether to save the new identity or drop the old one.
asio::awaitable<IdentityRefresh> refresh_peer_registration(const platform::http::Client& lobby,
                                                           ClientConfig config, const TxDb& db) {
  PeerRegistrationInputs inputs;
  // Copied, not moved: the address is needed again below when a refusal has to be checked against
  // the lobby's configuration request.
  inputs.lobby_address = config.lobby_host;
  inputs.peer_id = config.peer_id;
  if (auto credentials = service_credentials_from_env()) {
    inputs.service_name = std::move(credentials->name);
    inputs.service_password = std::move(credentials->password);
  }
  auto reply = co_await register_peer_with_lobby_detailed(lobby, db, std::move(inputs));
  if (reply) co_return std::move(*reply);
  // A Not Found from some other server at that address (a mistyped lobby
  // address, a proxy in front of it) says nothing of the peer: only an address
  // that answers as a lobby gives a verdict.
  bool unknown = refusal_names_the_peer_unknown(reply.error());
  // The second request is made only after a 404 or 410. A 404 from an address that then answers as
  // a lobby gives unknown = true; a 404 with no such answer gives false, and so does a 403,
  // without asking again.
  if (unknown) unknown = (co_await fetch_lobby_config(lobby, config.lobby_host)).has_value();
  co_return std::unexpected(IdentityRefreshError{unknown, std::move(reply.error().text)});
}

// The registry publishes each answer as it comes (the first one reaches every
// lobby session and swarm node at once); a loop that lists meanwhile leaves
// these listings to their answers.
asio::awaitable<void> rebuild_state_catalog(std::shared_ptr<AppState> state) {
  (void)co_await rebuild_model_catalog(*state->llm_registry, state->gpu_probe, RunningListings::left_alone);
}

// State and configuration are taken by value, so the frame owns them while the servers are being
// attached. Only that attaching is awaited; the catalogue rebuild outlives this call.
asio::awaitable<void> sync_state_llm_registry(std::shared_ptr<AppState> state, ClientConfig config,
                                              std::shared_ptr<platform::tasks::TaskSet> tasks) {
  co_await register_llm_servers(*state->llm_registry, config);
  // Without an attached server there is nothing to list, so no rebuild task is started.
  if (state->llm_registry->attached_server_count() == 0) co_return;
  const auto executor = co_await asio::this_coro::executor;
  tasks->add(
      platform::tasks::spawn_stoppable(executor, "LLM catalogue rebuild", rebuild_state_catalog(state)));
}

void spawn_state_gpu_sampler(const asio::any_io_executor& executor, const std::shared_ptr<AppState>& state,
                             platform::tasks::TaskSet& tasks) {
  GpuSamplerDeps deps;
  // The closure holds the registry, not the whole state, and asks for the default Ollama backend
  // at each probe, so a server attached or changed later is used by the next one.
  deps.probe = [registry =
                    state->llm_registry](GpuProbeMode mode) -> asio::awaitable<std::optional<GpuHostStatus>> {
    std::optional<std::string> ollama_url;
    std::optional<platform::http::Client> client;
    // URL and client are copied out inside this block, so the backend handle is released before
    // the awaits below. With no default backend both stay empty and the status rests on the tools'
    // findings.
    if (const SharedBackend backend = registry->default_ollama_backend()) {
      ollama_url = backend->base_url();
      client = backend->client();
    }
    const GpuToolsProbe& tools = registry->services().gpu_tools;
    // Gives no status when the mode is Off or no tools probe is set; in both cases the Ollama
    // server is not asked either.
    if (!tools || mode == GpuProbeMode::Off) co_return std::nullopt;
    HostGpuFindings findings;
    findings.mode = mode;
    findings.from_tools = co_await tools();
    auto status = co_await host_gpu_status(findings, std::move(ollama_url), std::move(client));
    co_return status;
  };
  deps.guard_settings = config_guard_settings(state->config);
  deps.set_network_paused = network_pause_action(state->config, state->resync());
  deps.state = state->gpu_monitor;
  // An empty result means that no sampler was started by this call, so there is no handle to keep.
  if (auto started = spawn_gpu_history_sampler(executor, std::move(deps), state->gpu_probe)) {
    tasks.add(std::move(*started));
  }
}

void spawn_state_lobby_monitor(const PeerServices& services) {
  const auto& state = services.state;
  // The host is read from the shared configuration at each call, so a changed lobby address
  // reaches the monitor without a restart. The connected flag is written through the peer state's
  // own accessor, where other readers of the record see it.
  LobbyMonitorLinks links{
      .lobby_host = [config = state->config]() -> asio::awaitable<std::string> {
        co_return config->read([](const ClientConfig& current) { return current.lobby_host; });
      },
      .set_lobby_connected = [peer = state->peer_state](bool connected) -> asio::awaitable<void> {
        peer->with([connected](PeerStateRecord& current) { current.lobby_connected = connected; });
        co_return;
      },
  };
  services.tasks->add(spawn_lobby_monitor(services.executor, state->http, std::move(links)));
}

void spawn_state_llm_monitor(const PeerServices& services) {
  const auto& state = services.state;
  LlmMonitorContext context;
  context.registry = state->llm_registry;
  context.llm_ready = state->llm_ready;
  // The probe mode is copied when the monitor is spawned; each call returns that same copy.
  context.probe_mode = [mode = state->gpu_probe] { return mode; };
  services.tasks->add(spawn_llm_monitor(services.executor, std::move(context)));
}

asio::awaitable<void> run_state_vault_listener(std::shared_ptr<AppState> state) {
  // The proofs object is created anew for each run of the listener, while configuration, registry
  // and store are shared with the rest of the peer.
  VaultContext context{.config = state->config,
                       .registry = state->llm_registry,
                       .db = state->tx_db,
                       .proofs = std::make_shared<VaultProofs>()};
  co_await run_inference_vault_listener(std::move(context), state->vault_endpoint);
}

PeerCoreParts default_peer_core_parts() {
  PeerCoreParts parts;
  // Adapts register_into_config to the hook's plain Result: the error's text is kept, its status
  // is dropped. A caller that must tell a 404 from other refusals needs refresh_peer_registration
  // instead.
  parts.register_peer = [](const platform::http::Client& lobby, const TxDb& db, ClientConfig& config,
                           std::optional<std::string> peer_id,
                           std::optional<ServiceCredentials> credentials) -> asio::awaitable<Result<void>> {
    auto registered =
        co_await register_into_config(lobby, db, config, std::move(peer_id), std::move(credentials));
    if (!registered) co_return fail(std::move(registered.error().text));
    co_return Result<void>();
  };
  parts.refresh_peer_registration = refresh_peer_registration;
  parts.lookup_location = []() -> asio::awaitable<std::optional<PeerInfo>> {
    auto location = co_await lookup_public_ip_location();
    co_return location;
  };
  parts.spawn_lobby_monitor = spawn_state_lobby_monitor;
  parts.spawn_llm_monitor = spawn_state_llm_monitor;
  // Both manager hooks are filled here, so start_manager's check for an empty body passes and the
  // configuration and the slots decide whether a manager starts.
  parts.run_cluster_manager = run_cluster_lobby_sessions;
  parts.run_swarm_manager = state_swarm_manager_body();
  parts.run_inference_vault_listener = run_state_vault_listener;
  return parts;
}

}  // namespace zurera
