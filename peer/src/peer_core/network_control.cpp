/*
 * Turns network-control messages into service starts. The loop awaits the handling of one message
 * before it receives the next, so a slow registry sync delays the messages behind it. A start
 * message syncs the LLM registry first, then starts the managers and the lobby sync; a manager
 * that start_manager declines adds nothing to the task set.
 */
#include "peer_core/network_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zurera {

namespace asio = boost::asio;

void start_cluster_manager(const PeerServices& services) {
  auto started = start_manager(ManagerKind::cluster, *services.cluster_slots, services.state,
                               services.run_cluster_manager, services.executor);
  // The slot holds this handle as well; the one in the task set still lets the stop end the
  // manager after await_cluster_manager has emptied the slot.
  if (started) services.tasks->add(std::move(*started));
}

void start_swarm_manager(const PeerServices& services) {
  auto started = start_manager(ManagerKind::swarm, *services.swarm_slots, services.state,
                               services.run_swarm_manager, services.executor);
  if (started) services.tasks->add(std::move(*started));
}

asio::awaitable<void> handle_network_control(const PeerServices& services, NetworkControlMessage message) {
  const auto& state = *services.state;
  switch (message) {
    case NetworkControlMessage::start: {
      // This sets the shared flag only. start_manager reads setup_complete from the configuration,
      // which must already be true there for the managers to start.
      state.setup_complete->store(true);
      const ClientConfig config = state.config->snapshot();
      if (has_attached_llm_server(config)) {
        if (services.sync_llm_registry) co_await services.sync_llm_registry(config);
        if (services.spawn_gpu_history_sampler) services.spawn_gpu_history_sampler();
      }
      start_cluster_manager(services);
      start_swarm_manager(services);
      if (services.spawn_tx_db_lobby_sync) services.spawn_tx_db_lobby_sync();
      break;
    }
    // Lowers the flag and nothing more: managers already running keep running, and their slots are
    // untouched.
    case NetworkControlMessage::stop:
      state.setup_complete->store(false);
      break;
    case NetworkControlMessage::start_swarm_manager:
      start_swarm_manager(services);
      break;
  }
}

asio::awaitable<void> run_network_control(std::shared_ptr<NetworkControlChannel> channel,
                                          PeerServices services) {
  for (;;) {
    auto [error, message] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    co_await handle_network_control(services, message);
  }
}

}  // namespace zurera
