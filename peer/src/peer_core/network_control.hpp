#pragma once
// The network-control task: after the dashboard finished setup, attached an
// LLM server or changed the swarms, a one-byte message here starts the
// services. One message at a time, in arrival order; ends when every sender
// is gone (the channel closes).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "peer_core/app_state.hpp"
#include "peer_core/manager_slots.hpp"
#include "platform/tasks/task_set.hpp"

namespace zurera {

// The services the main run and this task start. Members that a later part of
// the program supplies stay empty until it exists and are then skipped.
struct PeerServices {
  boost::asio::any_io_executor executor;
  // The long-running tasks started so far, ended by the main run's stop. Every
  // starter below puts the task it starts here.
  std::shared_ptr<platform::tasks::TaskSet> tasks = std::make_shared<platform::tasks::TaskSet>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<ManagerSlots> cluster_slots;
  std::shared_ptr<ManagerSlots> swarm_slots;
  ManagerBody run_cluster_manager;
  ManagerBody run_swarm_manager;
  // Attaches and probes every attached server of the configuration and starts
  // the reading of their model lists, which it does not wait for; reports its
  // own failures.
  std::function<boost::asio::awaitable<void>(const ClientConfig&)> sync_llm_registry;
  // These two start their task at most once per process however often called.
  std::function<void()> spawn_gpu_history_sampler;
  std::function<void()> spawn_tx_db_lobby_sync;
};

void start_cluster_manager(const PeerServices& services);
void start_swarm_manager(const PeerServices& services);

// Handles one message (the loop's body, for tests).
boost::asio::awaitable<void> handle_network_control(const PeerServices& services,
                                                    NetworkControlMessage message);

// The task body: takes messages from the channel until it closes.
boost::asio::awaitable<void> run_network_control(std::shared_ptr<NetworkControlChannel> channel,
                                                 PeerServices services);

}  // namespace zurera
