#include "peer_core/swarm_start.hpp"

#include <boost/asio/this_coro.hpp>
#include "config/client_config_env.hpp"
#include "swarm/swarm_manager.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

namespace asio = boost::asio;

ManagerBody state_swarm_manager_body() {
  return [](ManagerInputs inputs) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const auto state = inputs.state;
    auto commands = make_proxy_command_channel(executor);
    state->peer_state->with([&](PeerState& peer) { peer.swarm_proxy_commands = commands; });

    auto nodes = std::make_shared<SwarmNodeContext>(SwarmNodeContext{
        .peer_id = inputs.peer_id,
        .lobby_host = inputs.lobby_host,
        .http = state->http,
        .tx_db = state->tx_db,
        .connections = state->connections,
        .links = std::make_shared<SwarmLinks>(),
        .settings = SwarmNodeSettings::from_env(),
        .handlers = {},
    });

    SwarmManagerDeps deps{
        .nodes = nodes,
        .config = state->config,
        .env_bootnodes = bootnodes_from_env(),
        .swarm_models = {},
        .is_peer_blocked = [db = state->tx_db](std::string peer_id) { return tx_db_is_peer_blocked(db, std::move(peer_id)); },
        .swarm_stopped = {},
    };
    co_await run_swarm_manager(std::move(deps), commands, inputs.resync);
  };
}

}  // namespace zurera
