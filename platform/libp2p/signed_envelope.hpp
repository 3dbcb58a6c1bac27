#pragma once
// Signed envelopes: a payload with its type, signed by a node key under a
// domain string. The signature covers the varint-prefixed domain, payload
// type and payload, one after the other.
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/libp2p/bytes.hpp"
#include "platform/libp2p/identity.hpp"

namespace zurera::platform::libp2p {

struct OpenedEnvelope {
  PeerId signer;
  Bytes payload_type;
  Bytes payload;
};

// The encoded Envelope protobuf.
Bytes seal_envelope(const Keypair& key, std::string_view domain, BytesView payload_type, BytesView payload);
// Decodes and checks the signature under `domain` (Ed25519 keys only).
Result<OpenedEnvelope> open_envelope(BytesView encoded, std::string_view domain);

// The bytes an envelope's signature covers.
Bytes envelope_signing_bytes(std::string_view domain, BytesView payload_type, BytesView payload);

}  // namespace zurera::platform::libp2p
