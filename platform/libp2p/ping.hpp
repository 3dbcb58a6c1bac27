#pragma once
// The libp2p ping protocol ("/ipfs/ping/1.0.0"): the asking side writes 32
// random bytes, the answering side writes them back, for as long as the
// stream lasts. One ping is one round on a fresh stream, bounded by a deadline.
#include <chrono>
#include <string_view>

#include "platform/libp2p/events.hpp"
#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kPingProtocolId = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingPayloadSize = 32;

class Node;
struct ProtocolStream;

// Answers pings on the node's streams of the protocol.
void serve_ping(Node& node);
// The round-trip time of one ping to a connected peer; Errc::kTimeout when
// the answer is not back within `timeout`, Errc::kInvalidData when it differs.
Task<IoResult<std::chrono::steady_clock::duration>> ping_peer(Node& node, PeerId peer,
                                                              std::chrono::steady_clock::duration timeout);

}  // namespace zurera::platform::libp2p
