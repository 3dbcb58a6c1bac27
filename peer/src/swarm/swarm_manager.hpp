#pragma once
// The swarm manager: one node task per joined and connected swarm. It starts
// the nodes, restarts a node whose task ended (found at its tick), stops the
// node of a swarm that was left or disconnected (on a resync), asks the others
// to announce their catalogue at once (on a resync), and routes proxy
// commands to the node of the right swarm. Its state belongs to its own task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/membership_records.hpp"
#include "config/shared_client_config.hpp"
#include "network/catalog_merge.hpp"
#include "network/manager_resync.hpp"
#include "network/model_start_action.hpp"
#include "network/proxy_command.hpp"
#include "platform/tasks/task_handle.hpp"
#include "swarm/swarm_node.hpp"

namespace zurera {

inline constexpr std::chrono::seconds kSwarmManagerTick{15};

struct SwarmManagerDeps {
  std::shared_ptr<const SwarmNodeContext> nodes;
  std::shared_ptr<SharedClientConfig> config;
  // ZURERA_BOOTNODES as read at the start.
  std::vector<std::string> env_bootnodes;
  // The swarms' advertised model lists, for commands that name no swarm.
  std::function<ModelLists()> swarm_models;
  // Whether a named provider is blocked (a failed check lets the command through).
  std::function<boost::asio::awaitable<Result<bool>>(std::string)> is_peer_blocked;
  // A swarm's node was stopped: its models and connection views go.
  std::function<void(const std::string&)> swarm_stopped;
  // Rebuilds the swarm status records (at the start, on every tick and after
  // every change of the node set).
  std::function<void()> refresh_views = {};
  std::chrono::steady_clock::duration tick = kSwarmManagerTick;
};

class SwarmManager {
 public:
  SwarmManager(SwarmManagerDeps deps, boost::asio::any_io_executor executor);
  ~SwarmManager();

  // Starts the node of every connected membership of the configuration.
  boost::asio::awaitable<void> start_up();
  // Reaps ended nodes and starts the connected swarms without one.
  boost::asio::awaitable<void> tick();
  // Reaps, stops the nodes of swarms no longer joined and connected, starts
  // the missing ones; the nodes that stay announce their catalogue now (a
  // resync: the peer paused or resumed, or its servers' health changed).
  boost::asio::awaitable<void> reconcile();
  boost::asio::awaitable<void> route_proxy_command(ProxyCommand command);
  boost::asio::awaitable<void> route_model_start_action(ModelStartAction action);
  // A block goes to every node, a report to the first one.
  boost::asio::awaitable<void> route_moderation_action(PeerModerationAction action);
  boost::asio::awaitable<void> start_swarm(const SwarmMembership& membership);
  // Ends the node, forgets its channels, models and connection records, and
  // rebuilds the connection views.
  boost::asio::awaitable<void> stop_swarm(const std::string& swarm_id);
  // Stops every node and waits for each to end, at most `bound` each.
  boost::asio::awaitable<void> stop_all(std::chrono::milliseconds bound);
  // Forgets ended node tasks ("⚠️ P2P task ended for swarm {}; will reconnect"); whether any was.
  bool reap_ended_swarm_tasks();

  bool has_node(const std::string& swarm_id) const { return tasks_.contains(swarm_id); }
  std::vector<std::string> swarm_ids() const;

 private:
  boost::asio::awaitable<std::vector<std::string>> choose_bootnodes(const SwarmMembership& membership) const;
  std::vector<SwarmMembership> memberships() const;
  void refresh_views() const;

  // What the manager sends one node: its commands, and the requests to
  // announce its catalogue now.
  struct NodeSenders {
    std::shared_ptr<ProxyCommandChannel> proxy;
    std::shared_ptr<ModelStartChannel> model_starts;
    std::shared_ptr<PeerModerationChannel> moderation;
    std::shared_ptr<AnnounceChannel> announcements;
    void close() const;
  };

  SwarmManagerDeps deps_;
  boost::asio::any_io_executor executor_;
  std::map<std::string, platform::tasks::TaskHandle> tasks_;
  std::map<std::string, NodeSenders> senders_;
};

// The manager's loop over its proxy commands, model-start actions, resync
// notifications, moderation actions and tick; never ends by itself.
boost::asio::awaitable<void> run_swarm_manager(SwarmManagerDeps deps,
                                               std::shared_ptr<ProxyCommandChannel> proxy_commands,
                                               std::shared_ptr<ModelStartChannel> model_starts,
                                               std::shared_ptr<ResyncChannel> resync,
                                               std::shared_ptr<PeerModerationChannel> moderation = nullptr);

}  // namespace zurera
