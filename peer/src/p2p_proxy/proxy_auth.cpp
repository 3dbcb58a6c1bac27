#include "p2p_proxy/proxy_auth.hpp"

#include <array>
#include <chrono>

#include "p2p_proxy/room_keys.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/wipe.hpp"

namespace zurera {

namespace crypto = platform::crypto;

std::uint64_t proxy_auth_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string derive_proxy_auth_mac(std::string_view key, std::string_view peer_id, std::uint64_t timestamp) {
  std::array<std::uint8_t, 8> stamp{};
  for (std::size_t i = 0; i < stamp.size(); ++i) stamp[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  crypto::HmacSha256 mac(as_bytes(key));
  mac.update(kProxyAuthLabel).update(peer_id).update(ByteView(stamp.data(), stamp.size()));
  auto digest = mac.finish();
  std::string text = crypto::to_hex(digest);
  crypto::secure_wipe(digest);
  return text;
}

ProxyAuthProof make_proxy_auth_proof(std::string_view key, std::string peer_id, std::uint64_t now) {
  ProxyAuthProof proof;
  proof.mac = derive_proxy_auth_mac(key, peer_id, now);
  proof.peer_id = std::move(peer_id);
  proof.timestamp = now;
  return proof;
}

std::optional<std::string> proxy_auth_key_for(const ClientConfig& config, std::string_view room_id) {
  if (auto secret = room_secret_for(config, room_id)) return secret;
  return config.proxy_token;
}

std::optional<ProxyAuthProof> build_proxy_auth_proof(const ClientConfig& config, std::string peer_id,
                                                     std::string_view room_id, std::uint64_t now) {
  auto key = proxy_auth_key_for(config, room_id);
  if (!key) return std::nullopt;
  return make_proxy_auth_proof(*key, std::move(peer_id), now);
}

bool verify_proxy_auth_proof(const ProxyAuthProof& proof, std::string_view key,
                             std::string_view expected_peer_id, std::uint64_t now) {
  if (proof.peer_id != expected_peer_id) return false;
  const std::uint64_t skew = now > proof.timestamp ? now - proof.timestamp : proof.timestamp - now;
  if (skew > kProxyAuthWindowSecs) return false;
  const std::string expected = derive_proxy_auth_mac(key, proof.peer_id, proof.timestamp);
  if (expected.size() != proof.mac.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ proof.mac[i]);
  }
  return diff == 0;
}

void ProofReplayCache::expire(std::uint64_t now) {
  std::erase_if(seen_, [&](const auto& entry) { return entry.second.expires_at < now; });
}

std::string sealed_request_key(std::string_view req_id, std::span<const std::uint8_t> ephemeral_pk) {
  std::string key(req_id);
  key += '\n';
  key.append(ephemeral_pk.begin(), ephemeral_pk.end());
  return key;
}

bool ProofReplayCache::admit(const ProxyAuthProof& proof, const std::string& sender,
                             const std::string& request, std::uint64_t now) {
  expire(now);
  auto [it, fresh] = seen_.try_emplace(proof.mac);
  Seen& seen = it->second;
  if (fresh) {
    seen.sender = sender;
    seen.expires_at = proof.timestamp + kProxyAuthWindowSecs;
  } else if (seen.sender != sender) {
    return false;
  }
  if (request.empty()) return true;
  return seen.requests.insert(request).second;
}

}  // namespace zurera
