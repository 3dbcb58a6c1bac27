// Where the proxy transport meets its node: the books made on first use, the
// task that gives up silent requests, and the node handlers.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_compat/env_switch.hpp"
#include "platform/core/text.hpp"
#include "platform/runtime/spawn.hpp"
#include "sidecar/vault_client.hpp"
#include "swarm/swarm_proxy.hpp"
#include "swarm/swarm_proxy_parts.hpp"
#include "swarm/swarm_reply_writers.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;

void expire_silent_requests(SwarmProxyState& books, SwarmClock::time_point now);

namespace {

constexpr std::chrono::seconds kSweepPeriod{1};

asio::awaitable<void> sweep_silent_requests(std::weak_ptr<SwarmProxyState> weak,
                                            asio::any_io_executor executor) {
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(kSweepPeriod);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto books = weak.lock();
    if (!books) co_return;
    expire_silent_requests(*books, SwarmClock::now());
  }
}

// The road of the node's requests: its servers, store, tracker and vault.
SharedRoadContext swarm_road_context(const SwarmNodeContext& context) {
  auto road = make_road_context(context.tx_db, context.config, context.llm_registry, context.request_rates);
  road->vault = [endpoint = context.vault,
                 limit = vault_exchange_limit(context.settings)](EncryptedProxyRequest request) {
    return forward_to_inference_sidecar(endpoint, std::move(request), limit);
  };
  return road;
}

using ConnectedHandler = std::function<asio::awaitable<void>(SwarmNode&, libp2p::PeerId)>;

asio::awaitable<void> connected_then(ConnectedHandler then, SwarmNode& node, libp2p::PeerId peer) {
  send_waiting_requests(node, peer);
  if (then) co_await then(node, std::move(peer));
}

// A peer's last connection closed: what it was sending in pieces goes, the
// replies on their way to it are lost (their runs wait for its requests to
// come again), and the requests sent to it are sent again or end.
asio::awaitable<void> peer_gone(SwarmNode& node, libp2p::PeerId peer) {
  SwarmProxyState& books = proxy_books(node);
  books.plain_pieces.erase(peer);
  deliveries_lost(books, peer);
  co_await fail_requests_of(node, std::move(peer));
}

}  // namespace

bool e2ee_enabled() {
  return env_switch("ZURERA_E2EE_ENABLED", true);
}

std::chrono::steady_clock::time_point reply_deadline(const SwarmNodeSettings& settings, bool answered,
                                                     std::chrono::steady_clock::time_point now) {
  return now + (answered ? settings.proxy_reply_timeout : settings.request_timeout);
}

std::chrono::steady_clock::duration vault_exchange_limit(const SwarmNodeSettings& settings) {
  return settings.request_timeout;
}

SwarmProxyState& proxy_books(SwarmNode& node) {
  auto& books = node.proxy_state();
  if (!books) {
    // A provider's server failed when its answer begins so, or its vault's exchange did.
    std::vector<std::string> server_prefixes = {std::string(kUpstreamErrorPrefix),
                                                std::string(kVaultIpcErrorPrefix)};
    books = std::make_shared<SwarmProxyState>(
        ProviderStanding("Swarm " + node.swarm_id(), std::move(server_prefixes)));
    books->road = swarm_road_context(node.context());
    const auto executor = node.stack().executor();
    platform::runtime::spawn(executor, "swarm proxy sweep", sweep_silent_requests(books, executor));
  }
  return *books;
}

SwarmNodeHandlers swarm_proxy_handlers(SwarmNodeHandlers base) {
  base.request = answer_proxy_request;
  base.response = take_proxy_response;
  base.request_failed = take_failed_request;
  base.dial_failed = take_failed_dial;
  base.peer_disconnected = peer_gone;
  base.proxy_command = handle_swarm_proxy_command;
  base.peer_connected = [then = std::move(base.peer_connected)](SwarmNode& node, libp2p::PeerId peer) {
    return connected_then(then, node, std::move(peer));
  };
  return base;
}

}  // namespace zurera
