#include "sidecar/vault_service.hpp"

#include "remote_road/provider_road.hpp"
#include "remote_road/whole_sealed_reply.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kVaultUpstreamPrefix = "Upstream error: ";

std::optional<std::string> room_auth_key(const VaultContext& ctx, const std::string& room_id) {
  if (!ctx.config) return std::nullopt;
  return ctx.config->read(
      [&room_id](const ClientConfig& current) { return proxy_auth_key_for(current, room_id); });
}

// The proof must verify under the room's key text and not have carried this
// request before (a resend, sealed anew, is another sending of it).
bool proof_passes(const VaultContext& ctx, const EncryptedProxyRequest& request) {
  const auto key = room_auth_key(ctx, request.room_id);
  if (!request.auth || !key) return false;
  const std::uint64_t now = proxy_auth_now();
  if (!verify_proxy_auth_proof(*request.auth, *key, request.auth->peer_id, now)) return false;
  std::lock_guard lock(ctx.proofs->mutex);
  return ctx.proofs->cache.admit(*request.auth, request.auth->peer_id,
                                 sealed_request_key(request.req_id, request.consumer_ephemeral_pk), now);
}

WholeReplyTexts vault_texts() {
  WholeReplyTexts texts;
  texts.server_prefix = kVaultUpstreamPrefix;
  texts.limit = kVaultReplyTextLimit;
  texts.too_large = kVaultReplyTooLargeText;
  return texts;
}

RoadRequest vault_run_of(const SealedRequest& sealed, OpenedRequest opened) {
  RoadRequest road;
  road.req_id = sealed.req_id;
  road.path = sealed.path;
  road.body = std::move(opened.body);
  road.seal = std::move(opened.seal);
  road.vault_run = true;
  return road;
}

asio::awaitable<StreamMessage> serve_encrypted(VaultContext ctx, EncryptedProxyRequest request) {
  if (!request.auth)
    co_return encrypted_error_reply(request.req_id, request.aad_version, std::string(kProxyAuthRequiredText));
  if (!proof_passes(ctx, request))
    co_return encrypted_error_reply(request.req_id, request.aad_version, std::string(kProxyAuthFailedText));
  const SealedRequest sealed = sealed_request_of(std::move(request));
  auto opened = co_await open_sealed_request(ctx.road, sealed);
  if (!opened) co_return encrypted_error_reply(sealed.req_id, sealed.aad_version, std::move(opened.error()));
  WholeSealedReply writer(sealed.req_id, sealed.path, opened->seal, vault_texts());
  RoadRequest road = vault_run_of(sealed, std::move(*opened));
  co_await serve_road_request(ctx.road, std::move(road), writer);
  if (writer.answer) co_return std::move(*writer.answer);
  co_return encrypted_error_reply(sealed.req_id, sealed.aad_version, std::string(kVaultUnexpectedReplyText));
}

}  // namespace

VaultContext with_vault_road(VaultContext ctx) {
  if (!ctx.road) ctx.road = make_road_context(ctx.db, ctx.config, ctx.registry, nullptr);
  return ctx;
}

asio::awaitable<StreamMessage> serve_sidecar_request(VaultContext ctx, StreamMessage message) {
  auto* request = std::get_if<EncryptedProxyRequest>(&message.value);
  if (!request) co_return message;
  co_return co_await serve_encrypted(with_vault_road(std::move(ctx)), std::move(*request));
}

}  // namespace zurera
