/*
 * Sends a model request into the peer network in three steps. Under one lock of the peer state it
 * picks the network, its id and the matching command channel; with the lock released it logs the
 * route and builds a command that holds the sending end of a new reply channel; then it queues the
 * command within a time limit. Success means only that the command was queued: the caller reads
 * the actual reply from the returned receiver.
 */
#include "llm_proxy/remote_routing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "llm_proxy/remote_network.hpp"
#include "llm_registry/server_naming.hpp"
#include "platform/asio/use_tuple.hpp"
#include "platform/core/console.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

namespace {

// Carries the decision out of the locked callback. Its values mean something only when that
// callback returned true, since the default network is already swarm.
struct RouteChoice {
  RemoteNetwork network = RemoteNetwork::swarm;
  std::optional<std::string> network_id;
};

// Queues the command, waiting at most `timeout` for room. False when the
// channel is closed or stays full.
asio::awaitable<bool> queue_command(std::shared_ptr<ProxyCommandChannel> channel, ProxyCommand command,
                                    std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // A null channel means there is no queue to send to and is treated like a closed one.
  if (!channel || !channel->is_open()) co_return false;
  const boost::system::error_code no_error;
  // The usual case needs no timer. The command is passed without a move, so it is still whole for
  // the waiting send below when there is no room.
  if (channel->try_send(no_error, command)) co_return true;
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  auto send = channel->async_send(no_error, std::move(command), kUseTuple);
  auto expiry = deadline.async_wait(kUseTuple);
  // Runs both waits and cancels the one that loses. Index 1 means the timer ended first; index 0
  // means the send ended, which may still carry an error, for example when the channel was closed
  // meanwhile.
  auto outcome = co_await (std::move(send) || std::move(expiry));
  if (outcome.index() == 1) co_return false;
  const auto [ec] = std::get<0>(outcome);
  co_return !ec;
}

}  // namespace

// `state` and `limits` are references, so the caller must keep both alive until this coroutine has
// finished; the other arguments are owned by it.
asio::awaitable<Result<ProxyReplyReceiver>> route_remote_proxy_request(std::string path, nlohmann::json body,
                                                                       const ProxyContext& state,
                                                                       std::string model,
                                                                       const RemoteLimits& limits) {
  // The scope is read before the peer state is locked: no two locks at once.
  const NetworkScope scope = state.config->read([](const ClientConfig& config) { return config.p2p_mode; });
  // One look at the peer state: the choice and the manager's queue together.
  RouteChoice choice;
  // A shared pointer copied under the lock, so the channel outlives the lock even if the peer
  // state replaces its own pointer while this request waits for room.
  std::shared_ptr<ProxyCommandChannel> channel;
  // The callback must not suspend, as it runs under the lock; the awaiting is left for later.
  // Choosing and picking in the same callback keeps the id consistent with the network chosen.
  const bool advertised = state.peer_state->with([&](const PeerStateRecord& peer) {
    const auto& catalog = peer.network_catalog;
    const auto network = choose_remote_network(catalog, model, scope);
    if (!network) return false;
    choice.network = *network;
    if (*network == RemoteNetwork::swarm) {
      choice.network_id = pick_swarm_for_model(catalog, model);
      channel = peer.swarm_proxy_commands;
    } else {
      choice.network_id = pick_cluster_for_model(catalog, model);
      channel = peer.cluster_proxy_commands;
    }
    return true;
  });
  if (!advertised) {
    // When a local server has not answered yet or does not answer, the model
    // may well be its own: the text says so and names it.
    const std::string unready = unready_servers_text(*state.llm_registry, model);
    co_return fail("No network advertises model " + model + " for p2p_mode " +
                   std::string(network_scope_label(scope)) + (unready.empty() ? "" : "; " + unready));
  }
  const std::string label(remote_network_label(choice.network));
  // Redaction leaves out the scope, but the model name and the network are still printed.
  if (state.settings.redact_logs) {
    console::out_later("🔀 Remote proxy for model=" + model + " via " + label + " (payload redacted)");
  } else {
    console::out_later("🔀 Remote proxy for '" + model + "' via " + label +
                       " (p2p_mode=" + std::string(network_scope_label(scope)) + ")");
  }

  // At most one of the two ids is set, the one that belongs to the chosen network.
  std::optional<ClusterId> cluster_id;
  std::optional<SwarmId> swarm_id;
  if (choice.network_id && choice.network == RemoteNetwork::cluster) cluster_id.emplace(*choice.network_id);
  if (choice.network_id && choice.network == RemoteNetwork::swarm) swarm_id.emplace(*choice.network_id);
  // The channel's two ends part here: the sender travels inside the command, the receiver stays to
  // be returned.
  auto reply = make_proxy_reply_channel(co_await asio::this_coro::executor);
  ProxyCommand command{.model = model,
                       .path = std::move(path),
                       .peer_id = std::nullopt,
                       .cluster_id = std::move(cluster_id),
                       .swarm_id = std::move(swarm_id),
                       .body = std::move(body),
                       .reply = std::move(reply.sender)};
  const bool queued = co_await queue_command(std::move(channel), std::move(command), limits.queue_timeout);
  // A missing, closed or persistently full channel gives this one text; the receiver is then
  // dropped with the coroutine.
  if (!queued) co_return fail(std::string(kRouteFailedText));
  co_return std::move(reply.receiver);
}

}  // namespace zurera
