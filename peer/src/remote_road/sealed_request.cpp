#include "remote_road/sealed_request.hpp"

#include <algorithm>

#include "platform/core/text.hpp"

namespace zurera {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// The pieces in seq order, each opened and UTF-8, joined.
Result<std::string> open_pieces(const SecretKey32& key, const SealedRequest& request) {
  std::vector<SealedRequestPiece> pieces = *request.pieces;
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const SealedRequestPiece& a, const SealedRequestPiece& b) { return a.seq < b.seq; });
  std::string body;
  for (const auto& piece : pieces) {
    const std::string context = format_chunk_request_id(request.path, piece.seq);
    auto plaintext =
        decrypt_payload(key, request.req_id, context, request.room_id, piece.nonce, piece.ciphertext);
    if (!plaintext) return fail(plaintext.error());
    std::string text(plaintext->begin(), plaintext->end());
    platform::crypto::secure_wipe(*plaintext);
    if (!platform::core::is_valid_utf8(text)) return fail("invalid utf-8 sequence in request piece");
    body += text;
  }
  return body;
}

ByteString byte_string(const Bytes& bytes) {
  return ByteString(bytes.begin(), bytes.end());
}

}  // namespace

SealedRequest sealed_request_of(EncryptedProxyRequest request) {
  return SealedRequest{.req_id = std::move(request.req_id),
                       .path = std::move(request.path),
                       .room_id = std::move(request.room_id),
                       .consumer_ephemeral_pk = std::move(request.consumer_ephemeral_pk),
                       .aad_version = request.aad_version,
                       .auth = std::move(request.auth),
                       .nonce = std::move(request.nonce),
                       .ciphertext = std::move(request.ciphertext),
                       .pieces = std::nullopt};
}

SealedRequest sealed_request_of(EncryptedProxyRequestStart start, std::vector<SealedRequestPiece> pieces) {
  return SealedRequest{.req_id = std::move(start.req_id),
                       .path = std::move(start.path),
                       .room_id = std::move(start.room_id),
                       .consumer_ephemeral_pk = std::move(start.consumer_ephemeral_pk),
                       .aad_version = start.aad_version,
                       .auth = std::move(start.auth),
                       .nonce = {},
                       .ciphertext = {},
                       .pieces = std::move(pieces)};
}

Result<SecretKey32> provider_session_key(const platform::crypto::X25519PrivateKey& room_key,
                                         const ByteString& consumer_ephemeral_pk, const std::string& req_id,
                                         const std::string& room_id) {
  if (consumer_ephemeral_pk.size() != 32) return fail("invalid ephemeral public key");
  PublicKey32 ephemeral{};
  std::copy(consumer_ephemeral_pk.begin(), consumer_ephemeral_pk.end(), ephemeral.begin());
  return agree_session_key(room_key, ephemeral, req_id, room_id);
}

Result<Json> parse_request_body(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
}

Result<OpenedRequest> open_with_key(SecretKey32 key, SecretKey32 room_root, const SealedRequest& request) {
  OpenedRequest opened;
  if (request.pieces) {
    auto text = open_pieces(key, request);
    if (!text) return fail(text.error());
    auto body = parse_request_body(*text);
    if (!body) return fail("Invalid JSON body: " + body.error());
    opened.body = std::move(*body);
    opened.body_bytes = text->size();
    opened.pieces_text = std::move(*text);
  } else {
    auto plaintext = decrypt_payload(key, request.req_id, request.path, request.room_id, request.nonce,
                                     request.ciphertext);
    if (!plaintext) return fail(plaintext.error());
    auto body = parse_request_body(
        std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    opened.body_bytes = plaintext->size();
    platform::crypto::secure_wipe(*plaintext);
    if (!body) return fail(body.error());
    opened.body = std::move(*body);
  }
  opened.seal = ReplySeal{std::move(key), std::move(room_root), request.room_id, request.aad_version};
  return opened;
}

asio::awaitable<Result<OpenedRequest>> open_sealed_request(SharedRoadContext ctx,
                                                           const SealedRequest& request) {
  if (request.consumer_ephemeral_pk.size() != 32) co_return fail("invalid ephemeral public key");
  auto keys = co_await road_room_keys(ctx, request.room_id);
  if (!keys) co_return fail(keys.error());
  auto key =
      provider_session_key(keys->static_key, request.consumer_ephemeral_pk, request.req_id, request.room_id);
  if (!key) co_return fail(key.error());
  co_return open_with_key(std::move(*key), std::move(keys->root), request);
}

EncryptedProxyRequest whole_request_for_vault(const EncryptedProxyRequestStart& start,
                                              const SecretKey32& session_key, std::string_view body) {
  const EncryptedPayload sealed =
      encrypt_payload(session_key, start.req_id, start.path, start.room_id, as_bytes(body));
  return EncryptedProxyRequest{.req_id = start.req_id,
                               .path = start.path,
                               .room_id = start.room_id,
                               .consumer_ephemeral_pk = start.consumer_ephemeral_pk,
                               .nonce = byte_string(sealed.nonce),
                               .ciphertext = byte_string(sealed.ciphertext),
                               .aad_version = start.aad_version,
                               .auth = start.auth};
}

EncryptedProxyRequest vault_request_of(const SealedRequest& request, const OpenedRequest& opened) {
  if (request.pieces) {
    const EncryptedProxyRequestStart start{.req_id = request.req_id,
                                           .path = request.path,
                                           .room_id = request.room_id,
                                           .consumer_ephemeral_pk = request.consumer_ephemeral_pk,
                                           .aad_version = request.aad_version,
                                           .auth = request.auth};
    return whole_request_for_vault(start, opened.seal.key, opened.pieces_text);
  }
  return EncryptedProxyRequest{.req_id = request.req_id,
                               .path = request.path,
                               .room_id = request.room_id,
                               .consumer_ephemeral_pk = request.consumer_ephemeral_pk,
                               .nonce = request.nonce,
                               .ciphertext = request.ciphertext,
                               .aad_version = request.aad_version,
                               .auth = request.auth};
}

}  // namespace zurera
