/*
 * Turns peer records into protobuf bytes and signed envelopes, and back. Signing encodes the
 * record and seals the bytes under the peer-record domain and payload type; opening goes the other
 * way and checks the envelope before the record is decoded. decode_peer_record alone says nothing
 * about who wrote a record; open_peer_record is what ties it to a signer.
 */
#include "platform/libp2p/peer_record.hpp"

#include <algorithm>

#include "platform/libp2p/proto/envelope.pb.h"
#include "platform/libp2p/signed_envelope.hpp"

namespace zurera::platform::libp2p {

Bytes encode_peer_record(const PeerRecord& record) {
  pb::PeerRecord message;
  message.set_peer_id(std::string(as_text(record.peer.bytes())));
  message.set_seq(record.seq);
  for (const auto& address : record.addresses) {
    auto bytes = address.to_bytes();
    message.add_addresses()->set_multiaddr(std::string(as_text(bytes)));
  }
  return to_bytes(message.SerializeAsString());
}

Result<PeerRecord> decode_peer_record(BytesView encoded) {
  pb::PeerRecord message;
  if (!message.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())))
    return fail("not a PeerRecord protobuf");
  auto peer = PeerId::from_bytes(as_bytes(message.peer_id()));
  if (!peer) return fail("peer record: " + peer.error());
  PeerRecord record{std::move(*peer), message.seq(), {}};
  // A record whose addresses all fail to parse is still a success, with an empty list.
  for (const auto& info : message.addresses())
    if (auto address = Multiaddr::from_bytes(as_bytes(info.multiaddr())))
      record.addresses.push_back(std::move(*address));
  return record;
}

Bytes sign_peer_record(const Keypair& key, std::uint64_t seq, const std::vector<Multiaddr>& addresses) {
  Bytes payload = encode_peer_record(PeerRecord{key.peer_id(), seq, addresses});
  return seal_envelope(key, kPeerRecordDomain, kPeerRecordPayloadType, payload);
}

Result<PeerRecord> open_peer_record(BytesView envelope) {
  auto opened = open_envelope(envelope, kPeerRecordDomain);
  if (!opened) return fail(opened.error());
  if (!std::ranges::equal(opened->payload_type, kPeerRecordPayloadType))
    return fail("envelope is not a peer record");
  auto record = decode_peer_record(opened->payload);
  if (!record) return record;
  // The envelope shows who signed, but the peer id inside is only the signer's claim. Without this
  // comparison a peer could sign a record that gives addresses for another.
  if (record->peer != opened->signer) return fail("peer record signed by another peer");
  return record;
}

}  // namespace zurera::platform::libp2p
