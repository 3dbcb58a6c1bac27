#pragma once
// The pieces of the proxy transport that its consumer, provider and handler
// files share. Everything runs on the node's strand.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "swarm/swarm_node.hpp"
#include "swarm/swarm_proxy_state.hpp"

namespace zurera {

// The node's books, made on first use (with the task that gives up silent
// requests and the road its requests take).
SwarmProxyState& proxy_books(SwarmNode& node);
// What `read` takes of the shared configuration, read in place (an empty
// configuration when the node has none): a request copies none of it.
template <typename Read>
auto read_proxy_config(const SwarmNode& node, Read&& read) {
  const auto& shared = node.context().config;
  if (!shared) return read(ClientConfig{});
  return shared->read(std::forward<Read>(read));
}

// Consumer.
boost::asio::awaitable<void> handle_swarm_proxy_command(SwarmNode& node, ProxyCommand command);
boost::asio::awaitable<void> take_proxy_response(SwarmNode& node, platform::libp2p::PeerId peer,
                                                 platform::libp2p::OutboundRequestId id,
                                                 StreamMessage message);
boost::asio::awaitable<void> take_failed_request(SwarmNode& node, platform::libp2p::OutboundFailure failure);
// A reply piece the provider sent as a request of its own: taken (it is
// acknowledged), refused (its request is no longer waited for: its local
// client left or it ended otherwise, so its exchange is reset and the
// provider stops), or not a piece at all.
enum class ReplyPieceOutcome { not_a_piece, taken, refused };
ReplyPieceOutcome take_reply_piece(SwarmNode& node, const platform::libp2p::PeerId& peer,
                                   StreamMessage& message);
void send_waiting_requests(SwarmNode& node, const platform::libp2p::PeerId& peer);
// A dial of a provider failed: the requests waiting for it are sent again or end.
boost::asio::awaitable<void> take_failed_dial(SwarmNode& node, platform::libp2p::PeerId peer,
                                              std::string error);
// Every request sent to a provider whose last connection closed is sent again
// (nothing of its reply arrived) or ends with an error.
boost::asio::awaitable<void> fail_requests_of(SwarmNode& node, platform::libp2p::PeerId peer);

// Provider.
boost::asio::awaitable<std::optional<StreamMessage>> answer_proxy_request(
    SwarmNode& node, platform::libp2p::PeerId peer, StreamMessage message,
    platform::libp2p::ResponseChannel& channel);

}  // namespace zurera
