#include "sidecar/vault_service.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "p2p_proxy/room_keys.hpp"
#include "platform/runtime/run_blocking.hpp"

namespace zurera {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

StreamMessage error_reply(const EncryptedProxyRequest& request, std::string error) {
  return StreamMessage{EncryptedProxyResponse{.req_id = request.req_id,
                                              .nonce = {},
                                              .ciphertext = {},
                                              .aad_version = request.aad_version,
                                              .error = std::move(error),
                                              .stream = std::nullopt}};
}

struct RoomTexts {
  std::optional<std::string> auth_key;
  std::optional<std::string> secret;
};

RoomTexts room_texts(const SharedClientConfig& config, const std::string& room_id) {
  return config.read([&room_id](const ClientConfig& current) {
    return RoomTexts{proxy_auth_key_for(current, room_id), room_secret_for(current, room_id)};
  });
}

// The proof must verify under the room's key text and not have carried this request before.
bool proof_passes(VaultContext& ctx, const EncryptedProxyRequest& request, const RoomTexts& texts) {
  if (!request.auth || !texts.auth_key) return false;
  const std::uint64_t now = proxy_auth_now();
  if (!verify_proxy_auth_proof(*request.auth, *texts.auth_key, request.auth->peer_id, now)) return false;
  std::lock_guard lock(ctx.proofs->mutex);
  return ctx.proofs->cache.admit(*request.auth, request.auth->peer_id, request.req_id, now);
}

// The store job of the room's key pair, built outside the coroutine.
auto room_pair_job(const TxDb* db, std::string room_id, const SecretKey32* root) {
  return [db, room_id = std::move(room_id), root] { return room_static_keypair(*db, room_id, *root); };
}

Result<Json> parse_body(const Bytes& plaintext) {
  try {
    return Json::parse(plaintext.begin(), plaintext.end());
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
}

std::string model_of(const Json& body) {
  auto found = body.is_object() ? body.find("model") : body.end();
  return body.is_object() && found != body.end() && found->is_string() ? found->get<std::string>() : "unknown";
}

// The server's whole reply, or why there is none: a reply cut short is a failure.
asio::awaitable<Result<std::string>> backend_reply(const VaultContext& ctx, const EncryptedProxyRequest& request,
                                                   const Json& body) {
  if (!ctx.registry) co_return fail("Upstream error: backend not configured");
  const std::string model = model_of(body);
  auto forwarded = co_await forward_chat_completion(*ctx.registry, request.path, model, body);
  if (!forwarded) co_return fail("Upstream error: " + forwarded.error());
  std::string text;
  for (;;) {
    auto piece = co_await forwarded->next_piece();
    if (!piece) co_return fail("Upstream error: " + piece.error());
    if (!*piece) break;
    if (text.size() + (*piece)->size() > kVaultReplyTextLimit) co_return fail(std::string(kVaultReplyTooLargeText));
    text += **piece;
  }
  co_return text;
}

asio::awaitable<StreamMessage> serve_encrypted(VaultContext ctx, EncryptedProxyRequest request) {
  const RoomTexts texts = ctx.config ? room_texts(*ctx.config, request.room_id) : RoomTexts{};
  if (!request.auth) co_return error_reply(request, std::string(kProxyAuthRequiredText));
  if (!proof_passes(ctx, request, texts)) co_return error_reply(request, std::string(kProxyAuthFailedText));
  if (request.consumer_ephemeral_pk.size() != 32) co_return error_reply(request, "invalid ephemeral public key");
  if (!texts.secret) co_return error_reply(request, "no room secret for " + request.room_id);

  const SecretKey32 root = derive_room_root(*texts.secret, request.room_id);
  auto job = room_pair_job(&ctx.db, request.room_id, &root);
  Result<RoomKeyPair> pair = co_await platform::runtime::run_blocking(ctx.db.jobs().pool(), std::move(job));
  if (!pair) co_return error_reply(request, pair.error());
  PublicKey32 ephemeral{};
  std::copy(request.consumer_ephemeral_pk.begin(), request.consumer_ephemeral_pk.end(), ephemeral.begin());
  auto key = agree_session_key(pair->secret_key, ephemeral, request.req_id, request.room_id);
  if (!key) co_return error_reply(request, key.error());

  auto plaintext = decrypt_payload(*key, request.req_id, request.path, request.room_id, request.nonce,
                                   request.ciphertext);
  if (!plaintext) co_return error_reply(request, plaintext.error());
  Result<Json> body = parse_body(*plaintext);
  platform::crypto::secure_wipe(*plaintext);
  if (!body) co_return error_reply(request, body.error());

  auto reply = co_await backend_reply(ctx, request, *body);
  if (!reply) co_return error_reply(request, reply.error());
  EncryptedPayload sealed = encrypt_payload(*key, request.req_id, request.path, request.room_id, as_bytes(*reply));
  co_return StreamMessage{EncryptedProxyResponse{.req_id = request.req_id,
                                                 .nonce = ByteString(sealed.nonce.begin(), sealed.nonce.end()),
                                                 .ciphertext = ByteString(sealed.ciphertext.begin(),
                                                                          sealed.ciphertext.end()),
                                                 .aad_version = request.aad_version,
                                                 .error = std::nullopt,
                                                 .stream = std::nullopt}};
}

}  // namespace

asio::awaitable<StreamMessage> serve_sidecar_request(VaultContext ctx, StreamMessage message) {
  auto* request = std::get_if<EncryptedProxyRequest>(&message.value);
  if (!request) co_return message;
  co_return co_await serve_encrypted(std::move(ctx), std::move(*request));
}

}  // namespace zurera
