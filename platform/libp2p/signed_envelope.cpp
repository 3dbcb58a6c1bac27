#include "platform/libp2p/signed_envelope.hpp"

#include "platform/libp2p/proto/envelope.pb.h"
#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {

Bytes envelope_signing_bytes(std::string_view domain, BytesView payload_type, BytesView payload) {
  Bytes out;
  for (BytesView field : {as_bytes(domain), payload_type, payload}) {
    append_varint(out, field.size());
    append(out, field);
  }
  return out;
}

Bytes seal_envelope(const Keypair& key, std::string_view domain, BytesView payload_type, BytesView payload) {
  auto signature = key.sign(envelope_signing_bytes(domain, payload_type, payload));
  pb::Envelope envelope;
  envelope.set_public_key(std::string(as_text(key.public_key_protobuf())));
  envelope.set_payload_type(std::string(as_text(payload_type)));
  envelope.set_payload(std::string(as_text(payload)));
  envelope.set_signature(std::string(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return to_bytes(envelope.SerializeAsString());
}

Result<OpenedEnvelope> open_envelope(BytesView encoded, std::string_view domain) {
  pb::Envelope envelope;
  if (!envelope.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())))
    return fail("not an Envelope protobuf");
  auto key = decode_public_key(as_bytes(envelope.public_key()));
  if (!key) return fail("envelope key: " + key.error());
  auto signed_bytes =
      envelope_signing_bytes(domain, as_bytes(envelope.payload_type()), as_bytes(envelope.payload()));
  if (!crypto::ed25519_verify(*key, signed_bytes, as_bytes(envelope.signature())))
    return fail("envelope signature does not verify");
  return OpenedEnvelope{peer_id_of(*key), to_bytes(envelope.payload_type()), to_bytes(envelope.payload())};
}

}  // namespace zurera::platform::libp2p
