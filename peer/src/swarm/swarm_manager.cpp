/*
 * Keeps one node task running for each swarm the config wants connected and passes commands on to
 * those nodes. run_swarm_manager starts the nodes, then funnels the command channels, resync
 * notices and a periodic tick into one inbox and works through it item by item. Handlers find a
 * node through two maps keyed by swarm id: one holds the task handles, the other the sending ends
 * of the channels the node reads. A node that ends by itself is noticed at the next tick or resync
 * and started again if its membership still wants it. On the way out the inbox closes first, then
 * the nodes are stopped.
 */
#include "swarm/swarm_manager.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "config/lobby_url.hpp"
#include "lobby/lobby_records.hpp"
#include "platform/core/console.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "swarm/swarm_inbox.hpp"
#include "swarm/swarm_routing.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

namespace {

// A membership that does not say counts as wanted; only an explicit false keeps its node down.
bool wants_node(const SwarmMembership& membership) {
  return membership.connected.value_or(true);
}

// The id is copied out first because the inputs are moved into the node and the error line still
// needs it. A failed run is only logged here: the task then counts as finished, and
// reap_ended_swarm_tasks() picks it up.
asio::awaitable<void> node_task(SwarmNodeInputs inputs) {
  const std::string swarm_id = inputs.swarm_id;
  auto ran = co_await run_swarm_node(std::move(inputs));
  if (!ran) console::err("P2pManager error (swarm " + swarm_id + "): " + ran.error());
}

}  // namespace

SwarmManager::SwarmManager(SwarmManagerDeps deps, asio::any_io_executor executor)
    : deps_(std::move(deps)), executor_(std::move(executor)) {}

void SwarmManager::NodeSenders::close() const {
  proxy->close();
  model_starts->close();
  moderation->close();
  announcements->close();
}

// A destructor cannot await, so this only asks the nodes to stop. Waiting for them is the job of
// stop_all(), which leaves no handles for this loop.
SwarmManager::~SwarmManager() {
  for (auto& [swarm_id, handle] : tasks_) handle.request_stop();
  for (auto& [swarm_id, senders] : senders_) senders.close();
}

// The ids are copies, so reconcile() can walk them while stop_swarm() erases from the map they
// came from.
std::vector<std::string> SwarmManager::swarm_ids() const {
  std::vector<std::string> ids;
  for (const auto& [swarm_id, handle] : tasks_) ids.push_back(swarm_id);
  return ids;
}

// Returns a copy taken inside the config read, so callers can hold it across a co_await while the
// config changes.
std::vector<SwarmMembership> SwarmManager::memberships() const {
  return deps_.config->read([](const ClientConfig& config) { return config.swarms; });
}

void SwarmManager::refresh_views() const {
  if (deps_.refresh_views) deps_.refresh_views();
}

asio::awaitable<void> SwarmManager::start_up() {
  refresh_views();
  for (const auto& membership : memberships()) {
    if (wants_node(membership)) co_await start_swarm(membership);
  }
  refresh_views();
}

// The first non-empty source wins: the membership's own list, then the environment's, then the
// lobby's. A failed request or an unreadable reply gives an empty list, not an error, so the node
// is started all the same.
asio::awaitable<std::vector<std::string>> SwarmManager::choose_bootnodes(
    const SwarmMembership& membership) const {
  if (!membership.bootnodes.empty()) co_return membership.bootnodes;
  if (!deps_.env_bootnodes.empty()) co_return deps_.env_bootnodes;
  const auto& nodes = *deps_.nodes;
  auto reply = co_await nodes.http.get(lobby_http_url(nodes.lobby_host, "/api/public/p2p/bootnodes"));
  if (!reply || !reply->ok()) co_return std::vector<std::string>();
  auto listed = read_bootnodes_response(reply->body);
  if (!listed) co_return std::vector<std::string>();
  co_return std::move(listed->bootnodes);
}

asio::awaitable<void> SwarmManager::start_swarm(const SwarmMembership& membership) {
  if (tasks_.contains(membership.swarm_id)) co_return;
  auto bootnodes = co_await choose_bootnodes(membership);
  // Choosing the bootnodes can suspend, so the check is repeated: a node started meanwhile under
  // this id must not be replaced. Nothing below suspends, so the channels and the task are entered
  // together.
  if (tasks_.contains(membership.swarm_id)) co_return;
  // Manager and node share these channels. The one for announcements has room for a single
  // request, since a second one waiting behind it would ask for the same thing.
  const NodeSenders senders{
      .proxy = std::make_shared<ProxyCommandChannel>(executor_, kNodeCommandCapacity),
      .model_starts = std::make_shared<ModelStartChannel>(executor_, kNodeCommandCapacity),
      .moderation = std::make_shared<PeerModerationChannel>(executor_, kNodeCommandCapacity),
      .announcements = std::make_shared<AnnounceChannel>(executor_, 1)};
  // Reaping an ended node removes its task but leaves its senders here, so a restart finds the old
  // channels and closes them before putting the new ones in place.
  if (auto old = senders_.find(membership.swarm_id); old != senders_.end()) old->second.close();
  senders_.insert_or_assign(membership.swarm_id, senders);
  SwarmNodeInputs inputs{.context = deps_.nodes,
                         .swarm_id = membership.swarm_id,
                         .p2p_token = membership.p2p_token,
                         .bootnodes = std::move(bootnodes),
                         .proxy_commands = senders.proxy,
                         .model_starts = senders.model_starts,
                         .moderation = senders.moderation,
                         .announcements = senders.announcements};
  tasks_.insert_or_assign(membership.swarm_id,
                          platform::tasks::spawn_stoppable(executor_, "swarm node " + membership.swarm_id,
                                                           node_task(std::move(inputs))));
}

// Asks the node to stop but does not wait for its end, unlike stop_all(). The id must not be a
// reference to a key of either map, because it is still read after both entries are erased.
asio::awaitable<void> SwarmManager::stop_swarm(const std::string& swarm_id) {
  if (auto task = tasks_.find(swarm_id); task != tasks_.end()) {
    task->second.request_stop();
    tasks_.erase(task);
  }
  if (auto senders = senders_.find(swarm_id); senders != senders_.end()) {
    senders->second.close();
    senders_.erase(senders);
  }
  // Once the entry is gone, what the ending node still reports through SwarmLinks::with() is
  // dropped.
  deps_.nodes->links->erase(swarm_id);
  deps_.nodes->connections->with([&](ConnectionTable& table) {
    std::erase_if(table, [&](const auto& entry) { return entry.second.swarm_id == swarm_id; });
  });
  // A stopped swarm's offers can no longer be answered, nor its model starts followed.
  if (deps_.nodes->offers) deps_.nodes->offers->drop_network(NetworkRef::swarm(swarm_id));
  if (deps_.swarm_stopped) deps_.swarm_stopped(swarm_id);
  // Called only after the swarm's rows have left the connection table, so a handler that reads the
  // table no longer finds them.
  if (const auto& refresh = deps_.nodes->handlers.connections_changed) co_await refresh();
  refresh_views();
}

// The handles are moved out first, so nothing else finds them in the map while this waits. The
// nodes are stopped in turn, so the bounds add up: three nodes that each use up 500 ms take about
// 1.5 s.
asio::awaitable<void> SwarmManager::stop_all(std::chrono::milliseconds bound) {
  auto tasks = std::move(tasks_);
  tasks_.clear();
  for (auto& [swarm_id, senders] : senders_) senders.close();
  for (auto& [swarm_id, handle] : tasks) co_await handle.stop(bound);
}

// Collects the ids first, because erasing inside the loop would invalidate its iterator. Returns
// whether any task had ended.
bool SwarmManager::reap_ended_swarm_tasks() {
  std::vector<std::string> ended;
  for (const auto& [swarm_id, handle] : tasks_) {
    if (handle.finished()) ended.push_back(swarm_id);
  }
  for (const auto& swarm_id : ended) {
    tasks_.erase(swarm_id);
    // The view would otherwise go on saying connected until a new node completes its set-up.
    deps_.nodes->links->erase(swarm_id);
    console::err("⚠️ P2P task ended for swarm " + swarm_id + "; will reconnect");
  }
  if (!ended.empty()) refresh_views();
  return !ended.empty();
}

// Reaping comes first: it takes an ended node out of the map, so the loop below sees it as not
// running and starts it in the same tick. Nodes that are no longer wanted are left to reconcile().
asio::awaitable<void> SwarmManager::tick() {
  reap_ended_swarm_tasks();
  for (const auto& membership : memberships()) {
    if (wants_node(membership) && !tasks_.contains(membership.swarm_id)) co_await start_swarm(membership);
  }
  refresh_views();
}

// Brings the running nodes in line with one snapshot of the config. With A and B running and B and
// C wanted, A is stopped, B is asked to announce itself and C is started.
asio::awaitable<void> SwarmManager::reconcile() {
  const auto current = memberships();
  reap_ended_swarm_tasks();
  for (const auto& swarm_id : swarm_ids()) {
    const bool keep = std::any_of(current.begin(), current.end(), [&](const SwarmMembership& membership) {
      return membership.swarm_id == swarm_id && wants_node(membership);
    });
    if (!keep) {
      co_await stop_swarm(swarm_id);
      continue;
    }
    // A full channel already holds a request that this one would only repeat.
    if (auto senders = senders_.find(swarm_id); senders != senders_.end())
      (void)senders->second.announcements->try_send(boost::system::error_code(), AnnounceNow{});
  }
  for (const auto& membership : current) {
    if (wants_node(membership) && !tasks_.contains(membership.swarm_id)) co_await start_swarm(membership);
  }
  refresh_views();
}

// A swarm named in the command is used as it is; the model lists are consulted only when none is
// named. Each refusal sends an error item on the reply channel before returning, so the requester
// is not left waiting.
asio::awaitable<void> SwarmManager::route_proxy_command(ProxyCommand command) {
  if (command.peer_id && deps_.is_peer_blocked) {
    auto blocked = co_await deps_.is_peer_blocked(command.peer_id->str());
    if (blocked && *blocked) {
      co_await command.reply.send(ProxyReplyItem::error("Peer " + command.peer_id->str() + " is blocked"));
      co_return;
    }
  }
  std::optional<std::string> target;
  if (command.swarm_id) target = command.swarm_id->str();
  if (!target) {
    const ModelLists lists = deps_.swarm_models ? deps_.swarm_models() : ModelLists();
    target = choose_swarm_for_model(lists, command.model);
    if (!target) {
      co_await command.reply.send(ProxyReplyItem::error("No swarm advertises model " + command.model));
      co_return;
    }
  }
  const auto sender = senders_.find(*target);
  if (sender == senders_.end()) {
    co_await command.reply.send(ProxyReplyItem::error("Not connected to swarm " + *target));
    co_return;
  }
  // Holds the channel itself, not the map entry: the send waits while the channel is full, and the
  // entry may be erased or replaced meanwhile.
  auto channel = sender->second.proxy;
  auto [ec] = co_await channel->async_send(boost::system::error_code(), std::move(command),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) console::err("Failed to forward proxy command to swarm " + *target);
}

asio::awaitable<void> SwarmManager::route_model_start_action(ModelStartAction action) {
  if (!action.swarm_id) {
    console::err("Model start action missing swarm_id");
    co_return;
  }
  // Copied because the action is moved into the send and the error line after it still needs the
  // id.
  const std::string swarm_id = *action.swarm_id;
  const auto sender = senders_.find(swarm_id);
  if (sender == senders_.end()) {
    console::err("Not connected to swarm " + swarm_id + " for model start");
    co_return;
  }
  auto channel = sender->second.model_starts;
  auto [ec] = co_await channel->async_send(boost::system::error_code(), std::move(action),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) console::err("Failed to forward model start action to swarm " + swarm_id);
}

asio::awaitable<void> SwarmManager::route_moderation_action(PeerModerationAction action) {
  // Copies of the senders: a send that waits must not hold the map.
  std::vector<std::shared_ptr<PeerModerationChannel>> targets;
  for (const auto& [swarm_id, senders] : senders_) {
    targets.push_back(senders.moderation);
    // One node is enough for a report, so only the first in the map gets it. With three swarms,
    // any other kind of action is sent three times, one copy per node.
    if (action.kind == PeerModerationAction::Kind::report) break;
  }
  for (const auto& target : targets) {
    PeerModerationAction copy = action;
    auto [ec] = co_await target->async_send(boost::system::error_code(), std::move(copy),
                                            asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a node that went away drops its copy
  }
}

namespace {

// How long a stopping manager waits for each node to end.
constexpr std::chrono::milliseconds kNodeStopBound{500};

// These two carry no data; their type alone tells the loop what to do.
struct ResyncNotice {};
struct ManagerTick {};
using ManagerInput =
    std::variant<ProxyCommand, ModelStartAction, PeerModerationAction, ResyncNotice, ManagerTick>;

// The pump of resync notifications (built outside the coroutine: g++ 12
// mishandles lambda captures made inside one). A closed channel disables only
// its own source.
std::function<asio::awaitable<ManagerInput>()> resync_source(std::shared_ptr<ResyncChannel> resync) {
  // The coroutine reads the channel through the closure, so the returned function must outlive
  // each call. SwarmInbox::pump() keeps it in its own frame.
  return [resync]() -> asio::awaitable<ManagerInput> {
    auto [ec] = co_await resync->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed channel would fail again at once and flood the inbox with notices. This wait has
      // no end of its own and is cancelled when the inbox closes.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    co_return ManagerInput(ResyncNotice{});
  };
}

}  // namespace

asio::awaitable<void> run_swarm_manager(SwarmManagerDeps deps,
                                        std::shared_ptr<ProxyCommandChannel> proxy_commands,
                                        std::shared_ptr<ModelStartChannel> model_starts,
                                        std::shared_ptr<ResyncChannel> resync,
                                        std::shared_ptr<PeerModerationChannel> moderation) {
  const auto executor = co_await asio::this_coro::executor;
  // Read now because the dependencies are moved into the manager on the next line.
  const auto period = deps.tick;
  SwarmManager manager(std::move(deps), executor);
  co_await manager.start_up();

  auto inbox = std::make_shared<SwarmInbox<ManagerInput>>(executor, kResyncChannelCapacity);
  // The pumps hold the inbox alive themselves, so letting go of it here would not end them. The
  // guard closes it also when an exception other than the one caught below leaves the coroutine.
  struct Close {
    std::shared_ptr<SwarmInbox<ManagerInput>> inbox;
    ~Close() { inbox->close(); }
  } close{inbox};
  inbox->every("swarm manager tick", period, [] { return ManagerInput(ManagerTick{}); });
  inbox->forward("swarm manager commands", proxy_commands,
                 [](ProxyCommand command) { return ManagerInput(std::move(command)); });
  inbox->forward("swarm manager model starts", model_starts,
                 [](ModelStartAction action) { return ManagerInput(std::move(action)); });
  inbox->forward("swarm manager moderation", moderation,
                 [](PeerModerationAction action) { return ManagerInput(std::move(action)); });
  if (resync) inbox->pump("swarm manager resync", resync_source(resync));

  try {
    // Each item is finished before the next is taken, so the handlers do not overlap while they
    // change the maps. It also means that a send waiting on one node's full channel holds up
    // everything behind it.
    while (auto input = co_await inbox->next()) {
      if (auto* command = std::get_if<ProxyCommand>(&*input)) {
        co_await manager.route_proxy_command(std::move(*command));
      } else if (auto* action = std::get_if<ModelStartAction>(&*input)) {
        co_await manager.route_model_start_action(std::move(*action));
      } else if (auto* moderation_action = std::get_if<PeerModerationAction>(&*input)) {
        co_await manager.route_moderation_action(std::move(*moderation_action));
      } else if (std::holds_alternative<ResyncNotice>(*input)) {
        co_await manager.reconcile();
      } else {
        co_await manager.tick();
      }
    }
  } catch (const boost::system::system_error&) {
    // Stopped: the nodes end before the manager does (below).
  }
  // After a cancellation the next co_await would throw again at once. Clearing the state lets
  // stop_all() really wait for the nodes.
  co_await asio::this_coro::reset_cancellation_state();
  inbox->close();
  co_await manager.stop_all(kNodeStopBound);
}

}  // namespace zurera
