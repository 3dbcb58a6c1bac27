#pragma once
// The Noise XX handshake of libp2p (Noise_XX_25519_ChaChaPoly_SHA256, empty
// prologue), without I/O:
//   -> e
//   <- e, ee, s, es, payload
//   -> s, se, payload
// Each payload is a NoiseHandshakePayload carrying the sender's identity key
// and its Ed25519 signature over "noise-libp2p-static-key:" ‖ static DH key.
#include <optional>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/crypto/x25519.hpp"
#include "platform/libp2p/identity.hpp"
#include "platform/libp2p/noise_cipher.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kNoiseProtocolId = "/noise";
inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kNoiseSignaturePrefix = "noise-libp2p-static-key:";
// Largest Noise message (the 2-byte length prefix).
inline constexpr std::size_t kMaxNoiseMessage = 65535;

struct NoiseSessionKeys {
  crypto::AeadKey send;
  crypto::AeadKey receive;
};

class NoiseHandshake {
 public:
  enum class Role { kInitiator, kResponder };

  // `static_key` is the node's Noise DH key; `ephemeral` is fresh per handshake.
  NoiseHandshake(Role role, const Keypair& identity, const crypto::X25519KeyPair& static_key,
                 const crypto::X25519KeyPair& ephemeral);

  // True when it is our turn to write.
  bool writes_next() const;
  bool complete() const { return step_ == 3; }
  Result<Bytes> write_message();
  Result<void> read_message(BytesView message);

  // Known once the remote's payload has been read and verified.
  const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
  // The transport keys, once complete.
  NoiseSessionKeys session_keys() const;

 private:
  void mix_hash(BytesView data);
  Result<void> mix_key(BytesView input_key_material);
  Result<void> encrypt_and_hash(BytesView plaintext, Bytes& out);
  Result<Bytes> decrypt_and_hash(BytesView ciphertext);
  Result<void> dh_and_mix(const crypto::X25519SecretKey& secret, const crypto::X25519PublicKey& remote);
  Bytes payload() const;
  Result<void> verify_payload(BytesView payload);

  Role role_;
  const Keypair& identity_;
  crypto::X25519KeyPair static_;
  crypto::X25519KeyPair ephemeral_;
  crypto::X25519PublicKey remote_ephemeral_{};
  crypto::X25519PublicKey remote_static_{};
  crypto::Sha256Digest chaining_key_{};
  crypto::Sha256Digest hash_{};
  std::optional<NoiseCipher> cipher_;
  int step_ = 0;  // messages done
  std::optional<PeerId> remote_peer_;
};

}  // namespace zurera::platform::libp2p
