/*
 * Builds and parses Identify messages and runs both sides of the exchange over the node's streams.
 * For each new connection a coroutine asks the remote, waits out an interval and asks again; a
 * stream handler answers the remote's own questions. The two sides share timers_, where an entry
 * means that the connection is still to be asked: closing or shutdown removes it, and the loop
 * ends at its next check. Results reach the rest of the program as events emitted on the node.
 */
#include "platform/libp2p/identify.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/libp2p/proto/identify.pb.h"
#include "platform/libp2p/varint.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::libp2p {

Bytes encode_identify(const IdentifyInfo& info, BytesView public_key_protobuf) {
  pb::Identify message;
  message.set_protocolversion(info.protocol_version);
  message.set_agentversion(info.agent_version);
  message.set_publickey(std::string(as_text(public_key_protobuf)));
  for (const auto& address : info.listen_addrs) {
    auto bytes = address.to_bytes();
    message.add_listenaddrs(std::string(as_text(bytes)));
  }
  if (info.observed_addr) {
    auto bytes = info.observed_addr->to_bytes();
    message.set_observedaddr(std::string(as_text(bytes)));
  }
  for (const auto& protocol : info.protocols) message.add_protocols(protocol);
  // The body carries no length of its own; answer puts the varint in front.
  return to_bytes(message.SerializeAsString());
}

Result<DecodedIdentify> decode_identify(BytesView bytes) {
  pb::Identify message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail("not an Identify protobuf");
  // Absent strings come out empty. The public key is copied undecoded, so a successful result does
  // not vouch for it; ask checks it against the peer.
  DecodedIdentify out;
  out.info.protocol_version = message.protocolversion();
  out.info.agent_version = message.agentversion();
  out.public_key = to_bytes(message.publickey());
  for (const auto& raw : message.listenaddrs())
    if (auto address = Multiaddr::from_bytes(as_bytes(raw)))
      out.info.listen_addrs.push_back(std::move(*address));
  if (message.has_observedaddr())
    if (auto address = Multiaddr::from_bytes(as_bytes(message.observedaddr())))
      out.info.observed_addr = std::move(*address);
  out.info.protocols.assign(message.protocols().begin(), message.protocols().end());
  return out;
}

// The handler captures this, so the object must stay at its address for as long as the node may
// call it.
Identify::Identify(Node& node) : node_(node) {
  node_.set_stream_handler(std::string(kIdentifyProtocolId),
                           [this](ProtocolStream stream) { answer(std::move(stream)); });
}

void Identify::on_connection_established(ConnectionId connection, const PeerId& peer) {
  auto timer = std::make_shared<boost::asio::steady_timer>(node_.executor());
  // The entry must exist before the task is spawned: ask_loop takes a missing one to mean that the
  // connection has closed.
  timers_[connection] = timer;
  runtime::spawn(node_.executor(), "identify", ask_loop(connection, peer, timer));
}

void Identify::on_connection_closed(ConnectionId connection) {
  auto it = timers_.find(connection);
  if (it == timers_.end()) return;
  // Cancelling wakes a waiting loop at once. The loop holds its own reference to the timer, so
  // erasing the entry does not destroy it under the wait.
  it->second->cancel();
  timers_.erase(it);
}

void Identify::shutdown() {
  for (auto& [id, timer] : timers_) timer->cancel();
  timers_.clear();
}

// Peer and timer are taken by value so that they live in the coroutine frame after the caller
// returns. A failed ask does not end the loop; the next try comes after the interval.
Task<void> Identify::ask_loop(ConnectionId connection, PeerId peer,
                              std::shared_ptr<boost::asio::steady_timer> timer) {
  // Keeps the node alive across the suspensions, since node_ is used after each.
  auto keep = node_.shared_from_this();
  for (;;) {
    co_await ask(connection, peer);
    // A close during ask cancels a timer nobody waits on yet, which has no effect. Without this
    // check the loop would then sleep a whole interval for a dead connection.
    if (!timers_.contains(connection)) co_return;
    timer->expires_after(node_.config().identify_interval);
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A timer that has already expired can complete without an error despite the cancel, so the
    // map is checked as well.
    if (ec || !timers_.contains(connection)) co_return;
  }
}

Task<void> Identify::ask(ConnectionId connection, PeerId peer) {
  std::vector<std::string> protocols(1, std::string(kIdentifyProtocolId));
  auto opened = co_await node_.open_stream(connection, std::move(protocols));
  if (!opened) {
    // If the connection closed while the stream was being opened, the failure is expected and goes
    // unreported.
    if (timers_.contains(connection)) node_.emit(IdentifyError{peer, connection, opened.error().message()});
    co_return;
  }
  auto stream = opened->stream;
  // The limit covers reading the reply, not opening the stream. On expiry the reset breaks off the
  // pending read, and expired() then tells a timeout from other read errors.
  detail::Deadline deadline(node_.executor(), node_.config().identify_timeout, [stream] { stream->reset(); });
  auto message = co_await read_length_prefixed(*stream, kMaxIdentifyMessage);
  if (!message) {
    node_.emit(IdentifyError{peer, connection, deadline.expired() ? "timed out" : message.error().message()});
    co_return;
  }
  auto decoded = decode_identify(*message);
  if (!decoded) {
    node_.emit(IdentifyError{peer, connection, decoded.error()});
    co_return;
  }
  // The key must be the one the connection was authenticated with.
  auto key = decode_public_key(decoded->public_key);
  if (!key || peer_id_of(*key) != peer) {
    node_.emit(IdentifyError{peer, connection, "identify public key does not match the peer"});
    co_return;
  }
  // Reached only once the key matches, so a mismatched reply leaves nothing recorded. The event
  // comes last because it moves info away.
  node_.remember_identified_addresses(peer, decoded->info.listen_addrs);
  node_.remember_listed_protocols(connection, decoded->info.protocols);
  node_.emit(IdentifyReceived{peer, connection, std::move(decoded->info)});
}

void Identify::answer(ProtocolStream opened) {
  // The lambda captures nothing and takes its state as parameters: those are kept in the coroutine
  // frame, while captures would die with the lambda when answer returns.
  auto run = [](Identify& self, ProtocolStream opened) -> Task<void> {
    auto keep = self.node_.shared_from_this();
    IdentifyInfo info;
    info.protocol_version = self.node_.config().protocol_version;
    info.agent_version = self.node_.config().agent_version;
    info.listen_addrs = self.node_.external_addresses();
    // The connection may be gone by now; the observed address is then left out.
    if (auto it = self.node_.connections_.find(opened.connection);
        it != self.node_.connections_.end() && !it->second.endpoint.empty())
      info.observed_addr = it->second.endpoint;
    info.protocols = self.node_.supported_protocols();
    Bytes body = encode_identify(info, self.node_.identity().public_key_protobuf());
    Bytes framed;
    // A 300-byte body, for example, gets a two-byte prefix and goes out as 302 bytes.
    append_varint(framed, body.size());
    append(framed, body);
    auto stream = opened.stream;
    auto sent = co_await stream->write(framed);
    // Sent is reported only if both the write and the close succeed.
    if (sent) sent = co_await stream->close_write();
    if (sent)
      self.node_.emit(IdentifySent{opened.peer, opened.connection});
    else
      self.node_.emit(IdentifyError{opened.peer, opened.connection, sent.error().message()});
  };
  runtime::spawn(node_.executor(), "identify answer", run(*this, std::move(opened)));
}

}  // namespace zurera::platform::libp2p
