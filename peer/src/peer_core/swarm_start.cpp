/*
 * Wires the shared state into the swarm manager and runs it. The body first creates two command
 * queues and publishes them in the peer state, then builds the manager's dependencies and runs the
 * manager on those same queues. One refresher of the swarm records is shared by the connection
 * handler, the model-list callback and the manager, so a change from any of these sides reaches
 * the same records.
 */
#include "peer_core/swarm_start.hpp"

#include <boost/asio/this_coro.hpp>

#include "config/client_config_env.hpp"
#include "network/connection_views.hpp"
#include "peer_core/swarm_sources.hpp"
#include "swarm/swarm_manager.hpp"
#include "swarm/swarm_proxy.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

// Built outside the manager's coroutine: g++ 12 mishandles lambda captures
// made inside one.
SwarmManagerDeps swarm_manager_deps(const ManagerInputs& inputs) {
  const auto state = inputs.state;
  SwarmNodeHandlers handlers;
  // Shared ownership, because the handler that uses these sources is called long after this
  // function has returned.
  auto views =
      std::make_shared<ConnectionViewSources>(ConnectionViewSources{.tx_db = state->tx_db,
                                                                    .connections = state->connections,
                                                                    .request_rates = state->request_rates,
                                                                    .peer_state = state->peer_state});
  // The swarm records follow the connections and the models too, not only the manager's tick.
  auto links = std::make_shared<SwarmLinks>();
  auto refresh_views = swarm_views_refresher(state, links);
  // The swarm records are rebuilt at once, during the call; the connection views follow through
  // the returned operation.
  handlers.connections_changed = [views, refresh_views]() {
    refresh_views();
    return refresh_connection_views(*views);
  };
  auto catalog = swarm_catalog_sources(state);
  // Wraps the callback in place: the old one is moved into the capture before the assignment
  // replaces it. The list is stored before the refresh, so that the rebuilt records already show
  // the new models.
  catalog.swarm_models = [store = std::move(catalog.swarm_models), refresh_views](const std::string& swarm_id,
                                                                                  ModelList models) {
    store(swarm_id, std::move(models));
    refresh_views();
  };
  auto nodes = std::make_shared<SwarmNodeContext>(SwarmNodeContext{
      .peer_id = inputs.peer_id,
      .lobby_host = inputs.lobby_host,
      .config = state->config,
      .http = state->http,
      .tx_db = state->tx_db,
      .connections = state->connections,
      .links = links,
      .settings = SwarmNodeSettings::from_env(),
      .handlers = swarm_proxy_handlers(std::move(handlers)),
      .request_rates = state->request_rates,
      .catalog = std::move(catalog),
      .llm_registry = state->llm_registry,
      .vault = state->vault_endpoint,
      .offers = state->offers,
  });
  // The refresher can be moved in here because the two callbacks above captured their own copies.
  return SwarmManagerDeps{
      .nodes = nodes,
      .config = state->config,
      .env_bootnodes = bootnodes_from_env(),
      .swarm_models = [maps = state->network_models] { return maps->begin_rebuild().swarm_models; },
      .is_peer_blocked =
          [db = state->tx_db](std::string peer_id) { return tx_db_is_peer_blocked(db, std::move(peer_id)); },
      .swarm_stopped = swarm_models_remover(state),
      .refresh_views = std::move(refresh_views),
  };
}

// The manager's two command queues, published in the peer state for the proxy and the client API.
std::pair<std::shared_ptr<ProxyCommandChannel>, std::shared_ptr<ModelStartChannel>> swarm_queues(
    const asio::any_io_executor& executor, PeerState& peer_state) {
  auto commands = make_proxy_command_channel(executor);
  auto model_starts = std::make_shared<ModelStartChannel>(executor, kModelStartActionCapacity);
  // Both queues are set in one visit to the peer state, which then owns them jointly with the
  // manager.
  peer_state.with([&](PeerStateRecord& peer) {
    peer.swarm_proxy_commands = commands;
    peer.swarm_model_starts = model_starts;
  });
  return {commands, model_starts};
}

asio::awaitable<void> run_state_swarm_manager(ManagerInputs inputs) {
  // The queues are bound to the executor this coroutine runs on, and are published before the
  // manager starts. The inputs are held by value, so they last for the whole run.
  auto queues = swarm_queues(co_await asio::this_coro::executor, *inputs.state->peer_state);
  co_await run_swarm_manager(swarm_manager_deps(inputs), queues.first, queues.second, inputs.resync,
                             inputs.moderation);
}

}  // namespace

// Hands out the coroutine function itself; no queue or dependency is made until the body is run.
ManagerBody state_swarm_manager_body() {
  return run_state_swarm_manager;
}

}  // namespace zurera
