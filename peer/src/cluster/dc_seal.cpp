#include "cluster/dc_seal.hpp"

#include <algorithm>

#include "cluster/dc_limits.hpp"
#include "platform/core/text.hpp"
#include "webrtc/dc_framing.hpp"

namespace zurera {

namespace {

using Json = nlohmann::json;

ByteString to_byte_string(const Bytes& bytes) {
  return ByteString(bytes.begin(), bytes.end());
}

Result<std::string> compact_text(const Json& body) {
  try {
    return body.dump();
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
}

}  // namespace

bool fits_in_dc_frame(const StreamMessage& message) {
  return stream_message_to_json(message).size() <= kDcMessageLimit;
}

Result<SealedDcRequest> seal_dc_request(const PublicKey32& provider_key, const ProofMaker& make_proof,
                                        const std::string& req_id, const std::string& path,
                                        const std::string& room_id, const Json& body) {
  auto body_text = compact_text(body);
  if (!body_text) return fail(body_text.error());
  auto ephemeral = platform::crypto::X25519PrivateKey::generate();
  auto key = agree_session_key(ephemeral, provider_key, req_id, room_id);
  if (!key) return fail(key.error());
  EncryptedPayload sealed = encrypt_payload(*key, req_id, path, room_id, as_bytes(*body_text));
  StreamMessage whole{EncryptedProxyRequest{
      .req_id = req_id,
      .path = path,
      .room_id = room_id,
      .consumer_ephemeral_pk = ByteString(ephemeral.public_key().begin(), ephemeral.public_key().end()),
      .nonce = to_byte_string(sealed.nonce),
      .ciphertext = to_byte_string(sealed.ciphertext),
      .aad_version = kAadVersion,
      .auth = make_proof()}};
  SealedDcRequest out;
  if (fits_in_dc_frame(whole)) {
    out.body_bytes = stream_message_to_json(whole).size();
    out.frames.push_back(std::move(whole));
    out.state = EncryptedStreamState{path, room_id, std::move(*key), kAadVersion};
    return out;
  }
  // Too large for one frame: a second ephemeral key and a fresh proof.
  ephemeral = platform::crypto::X25519PrivateKey::generate();
  key = agree_session_key(ephemeral, provider_key, req_id, room_id);
  if (!key) return fail(key.error());
  const std::vector<std::string> pieces = split_utf8_chunks(*body_text, kDcSealedPieceBytes);
  out.frames.push_back(StreamMessage{EncryptedProxyRequestStart{
      .req_id = req_id,
      .path = path,
      .room_id = room_id,
      .consumer_ephemeral_pk = ByteString(ephemeral.public_key().begin(), ephemeral.public_key().end()),
      .aad_version = kAadVersion,
      .auth = make_proof()}});
  for (std::uint32_t seq = 0; seq < pieces.size(); ++seq) {
    const std::string context = format_chunk_request_id(path, seq);
    EncryptedPayload piece = encrypt_payload(*key, req_id, context, room_id, as_bytes(pieces[seq]));
    out.frames.push_back(
        StreamMessage{EncryptedProxyRequestChunk{.req_id = req_id,
                                                 .seq = seq,
                                                 .nonce = to_byte_string(piece.nonce),
                                                 .ciphertext = to_byte_string(piece.ciphertext),
                                                 .aad_version = kAadVersion}});
  }
  out.frames.push_back(StreamMessage{EncryptedProxyRequestEnd{req_id}});
  out.body_bytes = body_text->size();
  out.pieces = pieces.size();
  out.piece_limit = kDcSealedPieceBytes;
  out.state = EncryptedStreamState{path, room_id, std::move(*key), kAadVersion};
  return out;
}

}  // namespace zurera
