#pragma once
// The identify protocol ("/ipfs/id/1.0.0"): on every new connection, and then
// periodically, a node asks the remote who it is; it answers the same
// question with its public key, versions, external addresses, the address it
// sees the remote on, and its protocols. Each message is a varint length and
// an Identify protobuf; the answering side closes the stream after it.
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>

#include "platform/libp2p/events.hpp"
#include "platform/libp2p/identity.hpp"
#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kIdentifyProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::size_t kMaxIdentifyMessage = 64 * 1024;

struct DecodedIdentify {
  IdentifyInfo info;
  Bytes public_key;  // PublicKey protobuf
};

Bytes encode_identify(const IdentifyInfo& info, BytesView public_key_protobuf);
// Listen and observed addresses that do not parse are left out.
Result<DecodedIdentify> decode_identify(BytesView message);

class Node;
struct ProtocolStream;

class Identify {
 public:
  explicit Identify(Node& node);
  void on_connection_established(ConnectionId connection, const PeerId& peer);
  void on_connection_closed(ConnectionId connection);
  void shutdown();

 private:
  void answer(ProtocolStream stream);
  Task<void> ask_loop(ConnectionId connection, PeerId peer, std::shared_ptr<boost::asio::steady_timer> timer);
  Task<void> ask(ConnectionId connection, PeerId peer);

  Node& node_;
  std::map<ConnectionId, std::shared_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace zurera::platform::libp2p
