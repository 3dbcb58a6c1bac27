#pragma once
// A pubsub peer for tests that speaks the RPC wire format by hand: a node
// without a router that takes the RPCs sent to it on "/meshsub/1.1.0" and
// writes whatever RPCs a test crafts (forged signatures, GRAFTs, IHAVEs).
#include <deque>
#include <functional>
#include <memory>

#include "platform/libp2p/detail/notifier.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/libp2p/pubsub_message.hpp"

namespace zurera::platform::libp2p::testing {

class RawPubsubPeer {
 public:
  // Speaks `protocol` only ("/meshsub/1.0.0" for an older peer).
  explicit RawPubsubPeer(boost::asio::io_context& io, std::string protocol = "/meshsub/1.1.0");

  std::shared_ptr<Node> node;
  // Opens the stream to write on (after the connection is up).
  Task<bool> open(const PeerId& peer);
  Task<bool> send(const pb::RPC& rpc);
  // The first received RPC (in arrival order, earlier ones included) that matches.
  Task<pb::RPC> next(std::function<bool(const pb::RPC&)> match);
  // Received RPCs not taken yet that match.
  std::size_t count(const std::function<bool(const pb::RPC&)>& match) const;

 private:
  Task<void> read(std::shared_ptr<YamuxStream> stream);

  std::string protocol_;
  std::shared_ptr<YamuxStream> outbound_;
  std::deque<pb::RPC> received_;
  std::shared_ptr<detail::Notifier> arrived_;
};

}  // namespace zurera::platform::libp2p::testing
