#pragma once
// Pubsub messages as gossipsub carries them: signing and checking authored
// messages (the author's peer id, an 8-byte big-endian sequence number and an
// Ed25519 signature over "libp2p-pubsub:" and the message without its
// signature and key), message ids, and the length-prefixed RPC frames.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/libp2p/events.hpp"
#include "platform/libp2p/identity.hpp"
#include "platform/libp2p/proto/pubsub.pb.h"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kPubsubSignaturePrefix = "libp2p-pubsub:";
// The largest RPC frame sent or accepted, and so the largest message.
inline constexpr std::size_t kMaxTransmitSize = 262'144;

// The author's peer id text followed by the sequence number in decimal.
std::string pubsub_message_id(const PeerId& author, std::uint64_t sequence_number);

pb::Message sign_pubsub_message(const Keypair& key, const std::string& topic, BytesView data,
                                std::uint64_t sequence_number);
// Refuses messages without an author, an 8-byte sequence number or a valid
// signature, and a key that is not the author's.
Result<PubsubMessage> verify_pubsub_message(const pb::Message& message);

Result<pb::RPC> decode_rpc(BytesView frame);
// The RPC with its varint length in front.
Bytes frame_rpc(const pb::RPC& rpc);

}  // namespace zurera::platform::libp2p
