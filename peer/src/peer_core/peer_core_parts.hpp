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

// Registers the stored identity again and saves the accepted one. A blank peer
// id is a success that sends nothing. Only the lobby's refusal of the request
// counts as a rejection; an unreachable lobby, a time-out, a server error or a
// failed save leave the stored identity alone.
boost::asio::awaitable<IdentityRefresh> refresh_peer_registration(const platform::http::Client& lobby,
                                                                  ClientConfig& config, const TxDb& db);

// Attaches the configuration's servers to the registry, rebuilds the local
// catalogue and publishes it into the peer state.
boost::asio::awaitable<void> sync_state_llm_registry(std::shared_ptr<AppState> state, ClientConfig config);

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
