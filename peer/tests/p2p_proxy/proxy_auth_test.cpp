// The proxy authentication proof against MACs computed independently
// (Python's hmac and hashlib), its time window, and the replay cache.
#include "p2p_proxy/proxy_auth.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

// Checks how a sender proves that it holds a room's key. The tests go from the bare MAC over a
// key, a peer id and a time, through a proof that carries all but the key, to the choice of key
// from the client's memberships. Verification takes the current time as an argument, so the tests
// run on fixed numbers and need no clock. The replay cache stands apart from verification: admit
// is given the proof, its sender, a request id and the time, but no key.
constexpr std::string_view kAuthToken = "tok-abc";

TEST(ProxyAuth, KnownMacs) {
  EXPECT_EQ(kProxyAuthLabel.size(), 20u);
  const struct {
    std::string key;
    std::string peer;
    std::uint64_t timestamp;
    std::string_view mac;
  } cases[] = {
      {std::string(kAuthToken), "p1", 1, "814d903e737339554de958eef66a6253cbc219599e2814f6f32da5595c1f5bfb"},
      {std::string(kAuthToken), "peer-abc", 1765756800,
       "c152657b46d005f969fa919f067e0e8e44d51b5e6c36b7b1e4f3e63577b36171"},
      {"c1:pw", "p1", 1, "189dd76c6260f5468fc2210fea7432e359c97e19b3a77b3afc23de3e05d6a664"},
      {std::string(100, 'k'), "p1", 1, "04e2a240e336e57d28e458e431dad018da14c016fcbf538dd89c6996f1d6112a"},
  };
  // HMAC first hashes a key longer than the hash's block (64 bytes for SHA-256), so the 100-byte
  // key takes another path than the short ones.
  for (const auto& c : cases) EXPECT_EQ(derive_proxy_auth_mac(c.key, c.peer, c.timestamp), c.mac) << c.key;
}

TEST(ProxyAuth, VerificationWindowPeerAndMacForm) {
  constexpr std::uint64_t t = 1765756800;
  const ProxyAuthProof proof = make_proxy_auth_proof(kAuthToken, "peer-abc", t);
  EXPECT_EQ(proof.timestamp, t);
  std::string upper = proof.mac;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string name;
    ProxyAuthProof proof;
    std::string key;
    std::string expected_peer;
    // The window includes both ends: 300 seconds either side of the timestamp passes and 301
    // fails, so the sender's clock may also run ahead.
    std::uint64_t now;
    bool ok;
  } cases[] = {
      {"at T", proof, std::string(kAuthToken), "peer-abc", t, true},
      {"T-300", proof, std::string(kAuthToken), "peer-abc", t - 300, true},
      {"T+300", proof, std::string(kAuthToken), "peer-abc", t + 300, true},
      {"T+301", proof, std::string(kAuthToken), "peer-abc", t + 301, false},
      {"T-301", proof, std::string(kAuthToken), "peer-abc", t - 301, false},
      {"other key", proof, "tok-xyz", "peer-abc", t, false},
      {"other peer", proof, std::string(kAuthToken), "peer-xyz", t, false},
      {"upper-case mac", ProxyAuthProof{"peer-abc", t, upper}, std::string(kAuthToken), "peer-abc", t, false},
      {"63 digits", ProxyAuthProof{"peer-abc", t, proof.mac.substr(0, 63)}, std::string(kAuthToken),
       "peer-abc", t, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_proxy_auth_proof(c.proof, c.key, c.expected_peer, c.now), c.ok) << c.name;
  }
}

TEST(ProxyAuth, KeyTextByRoom) {
  ClientConfig config;
  config.clusters.push_back(ClusterMembership{.cluster_id = "c1", .cluster_password = "pw"});
  config.clusters.push_back(ClusterMembership{.cluster_id = "bare"});
  config.swarms.push_back(SwarmMembership{.swarm_id = "s1", .p2p_token = std::string(kAuthToken)});
  auto cluster = build_proxy_auth_proof(config, "p1", "c1", 10);
  ASSERT_TRUE(cluster);
  EXPECT_TRUE(verify_proxy_auth_proof(*cluster, "c1:pw", "p1", 10));
  EXPECT_FALSE(verify_proxy_auth_proof(*cluster, "pw", "p1", 10));
  // A cluster without a password still has a key, its id and a colon.
  EXPECT_EQ(proxy_auth_key_for(config, "bare"), "bare:");
  EXPECT_EQ(proxy_auth_key_for(config, "s1"), std::string(kAuthToken));
  // No membership matches and proxy_token is still unset, so there is no key to build from;
  // setting the token makes the same call succeed.
  EXPECT_EQ(build_proxy_auth_proof(config, "p1", "nowhere", 10), std::nullopt);
  config.proxy_token = "pt";
  auto fallback = build_proxy_auth_proof(config, "p1", "nowhere", 10);
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(verify_proxy_auth_proof(*fallback, "pt", "p1", 10));
}

TEST(ProxyAuth, ReplayCacheTakesAProofFromOneSenderOncePerRequest) {
  ProofReplayCache cache;
  const ProxyAuthProof proof = make_proxy_auth_proof(kAuthToken, "p1", 1000);
  EXPECT_TRUE(cache.admit(proof, "peer-a", "r1", 1000));
  EXPECT_FALSE(cache.admit(proof, "peer-a", "r1", 1001)) << "the same request again";
  EXPECT_TRUE(cache.admit(proof, "peer-a", "r2", 1001)) << "another request of the same sender";
  // The first admission ties the proof to peer-a, so peer-b is refused even with a request id not
  // used before.
  EXPECT_FALSE(cache.admit(proof, "peer-b", "r3", 1001)) << "another sender";
  EXPECT_FALSE(cache.admit(proof, "peer-b", "", 1001)) << "a bare proof from another sender";
  EXPECT_TRUE(cache.admit(proof, "peer-a", "", 1001)) << "a bare proof repeated by its sender";
  // Past the proof's window the entry goes (the proof itself no longer verifies then).
  EXPECT_TRUE(cache.admit(proof, "peer-b", "r1", 1000 + kProxyAuthWindowSecs + 1));
  // What peer-a's requests had left is gone and only peer-b's new entry remains, so old proofs do
  // not pile up.
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace zurera
