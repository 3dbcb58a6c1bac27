/*
 * Signs and verifies pubsub messages and converts RPCs to and from bytes. Signer and verifier both
 * get the signed bytes from signing_bytes, so a change there makes new and old nodes refuse each
 * other's messages. Verification settles the author first, then a key that belongs to that author,
 * then the signature, and only then builds the PubsubMessage.
 */
#include "platform/libp2p/pubsub_message.hpp"

#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {

namespace {

inline constexpr std::size_t kSequenceNumberSize = 8;

// Works on a copy, so the caller's message keeps its signature and key. The key is therefore not
// covered by the signature, and verify_pubsub_message has to compare it with the author itself.
Bytes signing_bytes(const pb::Message& message) {
  pb::Message unsigned_part = message;
  unsigned_part.clear_signature();
  unsigned_part.clear_key();
  Bytes out = to_bytes(kPubsubSignaturePrefix);
  append(out, as_bytes(unsigned_part.SerializeAsString()));
  return out;
}

}  // namespace

std::string pubsub_message_id(const PeerId& author, std::uint64_t sequence_number) {
  return author.to_string() + std::to_string(sequence_number);
}

pb::Message sign_pubsub_message(const Keypair& key, const std::string& topic, BytesView data,
                                std::uint64_t sequence_number) {
  pb::Message message;
  message.set_from(std::string(as_text(key.peer_id().bytes())));
  message.set_data(std::string(as_text(data)));
  std::string seqno(kSequenceNumberSize, '\0');
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so 258 ends in the bytes 01
  // 02.
  for (std::size_t i = 0; i < kSequenceNumberSize; ++i)
    seqno[i] = static_cast<char>(sequence_number >> (8 * (kSequenceNumberSize - 1 - i)));
  message.set_seqno(seqno);
  message.set_topic(topic);
  // The fields set above must be final here, since the signature covers them. No key is attached,
  // so a receiver has to find it inlined in the author's peer id.
  auto signature = key.sign(signing_bytes(message));
  message.set_signature(std::string(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return message;
}

Result<PubsubMessage> verify_pubsub_message(const pb::Message& message) {
  if (!message.has_from()) return fail("unsigned message: no author");
  if (!message.has_signature()) return fail("unsigned message: no signature");
  if (!message.has_seqno() || message.seqno().size() != kSequenceNumberSize)
    return fail("message without an 8-byte sequence number");
  auto author = PeerId::from_bytes(as_bytes(message.from()));
  if (!author) return fail("message author: " + author.error());
  std::optional<crypto::Ed25519PublicKey> key;
  if (message.has_key()) {
    auto decoded = decode_public_key(as_bytes(message.key()));
    if (!decoded) return fail("message key: " + decoded.error());
    if (peer_id_of(*decoded) != *author) return fail("message key is not the author's");
    key = *decoded;
  } else {
    key = public_key_of(*author);
    if (!key) return fail("message author's key is not inlined and not given");
  }
  if (!crypto::ed25519_verify(*key, signing_bytes(message), as_bytes(message.signature())))
    return fail("message signature does not verify");
  std::uint64_t sequence_number = 0;
  // The cast matters where char is signed: a byte such as 0x80 would otherwise widen to a negative
  // value and set all the higher bits. The size check above keeps the eight shifts within 64 bits.
  for (char c : message.seqno()) sequence_number = (sequence_number << 8) | static_cast<std::uint8_t>(c);
  return PubsubMessage{std::move(*author), sequence_number, message.topic(), to_bytes(message.data())};
}

// Takes the protobuf body alone. The length that frame_rpc puts in front must already have been
// removed.
Result<pb::RPC> decode_rpc(BytesView frame) {
  pb::RPC rpc;
  if (!rpc.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) return fail("not an RPC protobuf");
  return rpc;
}

Bytes frame_rpc(const pb::RPC& rpc) {
  std::string body = rpc.SerializeAsString();
  Bytes out;
  // A body of 300 bytes gets the prefix AC 02, which makes a frame of 302 bytes.
  append_varint(out, body.size());
  append(out, as_bytes(body));
  return out;
}

}  // namespace zurera::platform::libp2p
