#pragma once
// Peer records: which addresses a peer can be reached on, as of a sequence
// number, carried in a signed envelope of the "libp2p-peer-record" domain.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/libp2p/identity.hpp"
#include "platform/libp2p/multiaddr.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
// The multicodec of peer records (0x0301), as two bytes.
inline constexpr std::uint8_t kPeerRecordPayloadType[] = {0x03, 0x01};

struct PeerRecord {
  PeerId peer;
  std::uint64_t seq = 0;
  std::vector<Multiaddr> addresses;
};

Bytes encode_peer_record(const PeerRecord& record);
// Addresses that do not parse are left out.
Result<PeerRecord> decode_peer_record(BytesView encoded);

// The envelope of a record signed with `key` (the record's peer is the key's).
Bytes sign_peer_record(const Keypair& key, std::uint64_t seq, const std::vector<Multiaddr>& addresses);
// Opens the envelope and checks its payload type and that the record names
// the peer that signed it.
Result<PeerRecord> open_peer_record(BytesView envelope);

}  // namespace zurera::platform::libp2p
