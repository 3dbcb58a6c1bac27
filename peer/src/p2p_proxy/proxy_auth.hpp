#pragma once
// The proof an encrypted request carries that its sender holds the room's key
// text: {peer_id, timestamp, mac} with mac = lowercase hex HMAC-SHA256 under
// the key text over label || peer id || timestamp (u64 little-endian). A proof
// is good for 300 seconds either side of the checker's clock.
//
// The proof itself binds neither the request nor the connection, so checkers
// also hold a replay cache: within its window a proof is taken only from the
// one connection peer that presented it first, and never twice for one request.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "config/client_config.hpp"
#include "p2p_protocol/proxy_auth_proof.hpp"

namespace zurera {

inline constexpr std::string_view kProxyAuthLabel = "zurera-proxy-auth-v1";  // 20 bytes
inline constexpr std::uint64_t kProxyAuthWindowSecs = 300;

inline constexpr std::string_view kProxyAuthRequiredText = "Proxy auth required";
inline constexpr std::string_view kProxyAuthFailedText = "Proxy auth failed";

// Whole seconds since 1970 (0 for a clock before it).
std::uint64_t proxy_auth_now();

// The MAC text (64 lowercase hex digits).
std::string derive_proxy_auth_mac(std::string_view key, std::string_view peer_id, std::uint64_t timestamp);
ProxyAuthProof make_proxy_auth_proof(std::string_view key, std::string peer_id, std::uint64_t now);

// The room's key text: its room secret, else the configuration's proxy_token.
std::optional<std::string> proxy_auth_key_for(const ClientConfig& config, std::string_view room_id);
// None when the room has no key text.
std::optional<ProxyAuthProof> build_proxy_auth_proof(const ClientConfig& config, std::string peer_id,
                                                     std::string_view room_id, std::uint64_t now);

// In order: the peer id equals the expected one; |now - timestamp| <= 300; the
// MAC texts have one length and compare equal in constant time.
bool verify_proxy_auth_proof(const ProxyAuthProof& proof, std::string_view key,
                             std::string_view expected_peer_id, std::uint64_t now);

// What a sealed request is known by in a replay cache: its req_id and the
// ephemeral key it was sealed under. The same message again is a replay; the
// request sent again after a dropped connection (the same req_id, sealed anew
// under a fresh key, and within one second the same proof) is not.
std::string sealed_request_key(std::string_view req_id, std::span<const std::uint8_t> ephemeral_pk);

// Proofs seen within their window, by MAC: the connection peer that presented
// each first and the requests it carried.
class ProofReplayCache {
 public:
  // True when the proof may be taken from `sender` for `request` (an empty
  // request: a bare proof message, which the same sender may repeat); the use
  // is then remembered until the proof's window ends.
  bool admit(const ProxyAuthProof& proof, const std::string& sender, const std::string& request,
             std::uint64_t now);
  std::size_t size() const { return seen_.size(); }

 private:
  struct Seen {
    std::string sender;
    std::set<std::string> requests;
    std::uint64_t expires_at = 0;
  };
  void expire(std::uint64_t now);
  std::map<std::string, Seen> seen_;
};

}  // namespace zurera
