#pragma once
// At-rest encryption of LLM server secrets (API keys, admin tokens): AES-256-GCM
// with a fresh 12-byte nonce, the 16-byte tag after the ciphertext. The key is
// derived on every call and never kept:
//   digest = SHA-256(label ‖ machine name ‖ first context ‖ second context)
//   key    = HMAC-SHA-256(key file secret, digest)
// The digest alone is built from public data (machine name, peer ids), so the
// random secret of the database's owner-only key file is mixed in.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "platform/core/result.hpp"
#include "platform/crypto/aead.hpp"
#include "tx_db/key_file.hpp"

namespace zurera {

// The fixed label (27 characters) and the machine name used when neither
// COMPUTERNAME nor HOSTNAME is set. Both are fixed for the life of a store.
inline constexpr std::string_view kSecretStorageLabel = "zurera-server-secret-key-v1";
inline constexpr std::string_view kDefaultMachineName = "zurera";

struct SealedSecret {
  Bytes nonce;       // 12 bytes
  Bytes ciphertext;  // secret bytes + 16-byte tag
};

// SHA-256 over the label, the machine name and the two context texts (absent = empty).
platform::crypto::AeadKey derive_secret_storage_key(const std::optional<std::string>& first_context,
                                                    const std::optional<std::string>& second_context);
// That digest keyed with the key file's secret.
platform::crypto::AeadKey derive_secret_storage_key(const tx_db::KeyFileSecret& key_file_secret,
                                                    const std::optional<std::string>& first_context,
                                                    const std::optional<std::string>& second_context);

// "encrypt failed: {}" for a secret beyond 2^36 bytes; the random source's message when it fails.
Result<SealedSecret> encrypt_stored_secret(std::string_view secret,
                                           const tx_db::KeyFileSecret& key_file_secret,
                                           const std::optional<std::string>& first_context,
                                           const std::optional<std::string>& second_context);

// "decrypt failed: {}" for a wrong nonce size, a ciphertext too short or too
// long, a tag that does not verify (another key); an error when the plaintext
// is not UTF-8.
Result<std::string> decrypt_stored_secret(ByteView nonce, ByteView ciphertext,
                                          const tx_db::KeyFileSecret& key_file_secret,
                                          const std::optional<std::string>& first_context,
                                          const std::optional<std::string>& second_context);

}  // namespace zurera
