/*
 * Gives a test a pubsub peer driven by hand: incoming RPCs are decoded and queued, outgoing ones
 * are framed and written as given. Each inbound stream gets its own detached read loop, which
 * appends to one shared queue and wakes waiters; next() and count() look only at that queue.
 * open() must succeed before send(), which writes on the stream it stored.
 */
#include "platform/libp2p/tests/raw_pubsub_peer.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/libp2p/frame_reader.hpp"

namespace zurera::platform::libp2p::testing {

RawPubsubPeer::RawPubsubPeer(boost::asio::io_context& io, std::string protocol)
    : node(Node::create(io.get_executor(), Keypair::generate())),
      protocol_(std::move(protocol)),
      arrived_(std::make_shared<detail::Notifier>(io.get_executor())) {
  node->set_stream_handler(protocol_, [this](ProtocolStream stream) {
    boost::asio::co_spawn(node->executor(), read(stream.stream), boost::asio::detached);
  });
}

Task<void> RawPubsubPeer::read(std::shared_ptr<YamuxStream> stream) {
  FrameReader frames(*stream, kMaxTransmitSize, kMaxTransmitSize * 16);
  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) co_return;
    // An empty optional is an oversized frame the reader skipped. Neither that nor an undecodable
    // RPC ends the loop.
    if (!*frame) continue;
    auto rpc = decode_rpc(**frame);
    if (!rpc) continue;
    received_.push_back(std::move(*rpc));
    arrived_->notify_all();
  }
}

Task<bool> RawPubsubPeer::open(const PeerId& peer) {
  std::vector<std::string> protocols(1, protocol_);
  auto opened = co_await node->open_stream(peer, protocols);
  if (!opened) co_return false;
  outbound_ = opened->stream;
  co_return true;
}

Task<bool> RawPubsubPeer::send(const pb::RPC& rpc) {
  auto frame = frame_rpc(rpc);
  auto written = co_await outbound_->write(frame);
  co_return written.has_value();
}

Task<pb::RPC> RawPubsubPeer::next(std::function<bool(const pb::RPC&)> match) {
  for (;;) {
    // Scans from the front after each wake, since the queue may have changed meanwhile.
    for (auto it = received_.begin(); it != received_.end(); ++it)
      if (match(*it)) {
        pb::RPC found = std::move(*it);
        received_.erase(it);
        co_return found;
      }
    co_await arrived_->wait();
  }
}

std::size_t RawPubsubPeer::count(const std::function<bool(const pb::RPC&)>& match) const {
  return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(), match));
}

}  // namespace zurera::platform::libp2p::testing
