#pragma once
// The parts of a real run: registration and identity refresh against the
// lobby, the location lookup, and the long-running tasks that watch the lobby,
// the LLM servers and the GPUs.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lobby/peer_registration.hpp"
#include "peer_core/network_control.hpp"
#include "peer_core/peer_core_run.hpp"

namespace zurera {

// Registers with the lobby (no contact e-mail, never a new service) and copies
// the identity of the reply into the configuration; the caller saves it.
boost::asio::awaitable<std::expected<void, RegistrationError>> register_into_config(
    const platform::http::Client& lobby, const TxDb& db, ClientConfig& config,
    std::optional<std::string> peer_id, std::optional<ServiceCredentials> credentials);

// A refusal of a registration that says the lobby does not know the identity
// it was given: 404 Not Found or 410 Gone. Every other refusal (a wrong
// password, a missing service name, a key that does not match) leaves the
// peer known to the lobby or says nothing about it.
bool refusal_names_the_peer_unknown(const RegistrationError& error);

// Registers the stored identity of `config` again (no contact e-mail, never a
// new service; the credentials from the environment when both are set). The
// refusal is the lobby's verdict that it does not know the peer only when
// refusal_names_the_peer_unknown holds and the same address answers the
// lobby's configuration request.
boost::asio::awaitable<IdentityRefresh> refresh_peer_registration(const platform::http::Client& lobby,
                                                                  ClientConfig config, const TxDb& db);

// Rebuilds the registry's local catalogue, publishing it into the peer state
// each time a server's models come in, and once more when every listing has ended.
boost::asio::awaitable<void> rebuild_state_catalog(std::shared_ptr<AppState> state);

// Attaches the configuration's servers to the registry, then starts
// rebuild_state_catalog as a task of its own, kept in `tasks`: a slow or hung
// server holds back neither the caller nor the other servers' models.
boost::asio::awaitable<void> sync_state_llm_registry(std::shared_ptr<AppState> state, ClientConfig config,
                                                     std::shared_ptr<platform::tasks::TaskSet> tasks);

// The GPU history sampler over the state: probes with the default Ollama
// server as the fallback, pauses the networks through the shared configuration.
// At most one per process; kept in `tasks`.
void spawn_state_gpu_sampler(const boost::asio::any_io_executor& executor,
                             const std::shared_ptr<AppState>& state, platform::tasks::TaskSet& tasks);

// The two monitors over the state, kept in the services' task set.
void spawn_state_lobby_monitor(const PeerServices& services);
void spawn_state_llm_monitor(const PeerServices& services);

// The inference vault's listener over the state's configuration, LLM
// registry and store, published at the state's vault endpoint.
boost::asio::awaitable<void> run_state_vault_listener(std::shared_ptr<AppState> state);

// Everything above, as the main run takes it.
PeerCoreParts default_peer_core_parts();

}  // namespace zurera
