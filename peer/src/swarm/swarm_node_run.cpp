// The node task: set-up, then the loop over one inbox that the stack's
// events, the proxy commands and the four timers feed.
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "platform/core/console.hpp"
#include "platform/core/heap_trim.hpp"
#include "platform/libp2p/request_response_codec.hpp"
#include "sidecar/ipc_frame.hpp"
#include "swarm/node_identity.hpp"
#include "swarm/swarm_inbox.hpp"
#include "swarm/swarm_names.hpp"
#include "swarm/swarm_node.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;

namespace {

// A reply the vault sealed whole goes back as one response line.
static_assert(kProxyResponseLineLimit >= kIpcFrameLimit);

enum class Tick { catalog, announce, rendezvous, presence, ping, heap_trim };
using NodeInput = std::variant<libp2p::NodeEvent, ProxyCommand, ModelStartAction, PeerModerationAction,
                               SwarmNodeWork, Tick>;

// Ends what the loop started when the task goes (cancelled by its manager).
struct NodeTeardown {
  std::shared_ptr<SwarmInbox<NodeInput>> inbox;
  std::shared_ptr<libp2p::Node> node;
  ~NodeTeardown() {
    inbox->close();
    node->shutdown();
  }
};

// The stack's next queued event, if any (built outside the coroutine: g++ 12
// mishandles lambda captures made inside one).
std::function<std::optional<NodeInput>()> event_poll(std::shared_ptr<libp2p::Node> stack) {
  return [stack]() -> std::optional<NodeInput> {
    if (auto event = stack->poll_event()) return NodeInput(std::move(*event));
    return std::nullopt;
  };
}

// Hands the stack the bell it rings for every event it queues.
std::function<void(std::function<void()>)> event_bell(std::shared_ptr<libp2p::Node> stack) {
  return [stack](std::function<void()> ring) { stack->on_event_queued(std::move(ring)); };
}

}  // namespace

libp2p::NodeConfig swarm_node_config(const SwarmNodeSettings& settings) {
  libp2p::NodeConfig config;
  config.protocol_version = std::string(kSwarmProtocolVersion);
  config.listen_backlog = 1024;
  config.upgrade_timeout = std::chrono::seconds(10);
  config.identify_interval = std::chrono::seconds(300);
  // Peers measure each other with pings of the proxy protocol.
  config.answer_pings = false;
  config.request_response.protocols = {"/zurera/proxy/1.0.0", "/zurera/proxy/2.0.0"};
  config.request_response.request_timeout = settings.request_timeout;
  config.request_response.max_concurrent_streams = 100;
  config.request_response.codec = libp2p::line_codec(settings.request_line_limit, kProxyResponseLineLimit);
  config.request_response.unadmitted_bytes_per_connection = settings.unproved_bytes_per_connection;
  config.request_response.unadmitted_bytes_total = settings.unproved_bytes_total;
  config.inbound = settings.inbound;
  config.gossipsub = libp2p::GossipsubConfig{};
  return config;
}

asio::awaitable<Result<void>> run_swarm_node(SwarmNodeInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  const auto context = inputs.context;
  auto key = co_await load_or_create_node_key(context->tx_db, context->peer_id);
  if (!key) co_return std::unexpected(std::move(key.error()));

  auto stack = libp2p::Node::create(executor, *key, swarm_node_config(context->settings));
  if (auto listening = stack->listen(context->settings.listen); !listening) {
    stack->shutdown();
    co_return fail(listening.error().message());
  }
  for (const auto& text : inputs.bootnodes) {
    if (auto address = libp2p::Multiaddr::parse(text)) (void)stack->dial(*address);
  }
  if (!stack->subscribe(gossip_catalog_topic(inputs.p2p_token)) ||
      !stack->subscribe(gossip_modelstart_topic(inputs.p2p_token))) {
    stack->shutdown();
    co_return fail("gossip topic subscription failed");
  }

  auto proxy_commands = inputs.proxy_commands;
  auto model_starts = inputs.model_starts;
  auto moderation = inputs.moderation;
  auto announcements = inputs.announcements;
  SwarmNode node(std::move(inputs), stack);
  context->links->set_up(node.swarm_id(), stack->local_peer_id().to_string());

  node.start_catalog_listing();
  if (auto published = co_await node.publish_catalog(); !published) {
    platform::core::console::err("P2P catalog publish warning (swarm " + node.swarm_id() +
                                 "): " + published.error());
  }

  auto inbox = std::make_shared<SwarmInbox<NodeInput>>(executor, kNodeInboxCapacity);
  NodeTeardown teardown{inbox, stack};
  const auto& settings = context->settings;
  inbox->every("swarm catalog tick", settings.catalog_period, [] { return NodeInput(Tick::catalog); });
  inbox->every("swarm rendezvous tick", settings.rendezvous_period,
               [] { return NodeInput(Tick::rendezvous); });
  inbox->every("swarm ping tick", settings.ping_period, [] { return NodeInput(Tick::ping); });
  inbox->every("swarm presence tick", settings.presence_period, [] { return NodeInput(Tick::presence); });
  if (settings.heap_trim_period)
    inbox->every("swarm heap trim tick", *settings.heap_trim_period,
                 [] { return NodeInput(Tick::heap_trim); });
  inbox->forward("swarm proxy commands", proxy_commands,
                 [](ProxyCommand command) { return NodeInput(std::move(command)); });
  inbox->forward("swarm model starts", model_starts,
                 [](ModelStartAction action) { return NodeInput(std::move(action)); });
  inbox->forward("swarm moderation", moderation,
                 [](PeerModerationAction action) { return NodeInput(std::move(action)); });
  inbox->forward("swarm announcements", announcements, [](AnnounceNow) { return NodeInput(Tick::announce); });
  inbox->forward("swarm node work", node.work_channel(),
                 [](SwarmNodeWork work) { return NodeInput(std::move(work)); });
  inbox->drain("swarm events", event_poll(stack), event_bell(stack));

  // The presence is registered once the node knows its first announce
  // address (its listen event, handled in the loop), then at every tick.
  node.redial_bootnodes();

  while (auto input = co_await inbox->next()) {
    if (auto* event = std::get_if<libp2p::NodeEvent>(&*input)) {
      co_await node.handle_event(std::move(*event));
    } else if (auto* command = std::get_if<ProxyCommand>(&*input)) {
      co_await node.handle_proxy_command(std::move(*command));
    } else if (auto* action = std::get_if<ModelStartAction>(&*input)) {
      node.handle_model_start(*action);
    } else if (auto* moderation_action = std::get_if<PeerModerationAction>(&*input)) {
      node.handle_moderation(*moderation_action);
    } else if (auto* work = std::get_if<SwarmNodeWork>(&*input)) {
      if (*work) (*work)(node);
    } else {
      switch (std::get<Tick>(*input)) {
        case Tick::catalog:
          node.start_catalog_listing();
          (void)co_await node.publish_catalog();
          break;
        case Tick::announce:
          (void)co_await node.publish_catalog(CatalogAnnouncement::requested);
          break;
        case Tick::rendezvous:
          node.redial_bootnodes();
          node.discover_rendezvous_peers();
          break;
        case Tick::presence:
          co_await node.register_swarm_presence();
          node.redial_bootnodes();
          break;
        case Tick::ping:
          node.ping_peers();
          break;
        case Tick::heap_trim:
          platform::core::trim_heap_above(platform::core::kHeapTrimThreshold);
          break;
      }
    }
  }
  co_return Result<void>();
}

}  // namespace zurera
