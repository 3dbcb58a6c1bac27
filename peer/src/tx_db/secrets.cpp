#include "tx_db/secrets.hpp"

#include <algorithm>
#include <exception>

#include "platform/core/env.hpp"
#include "platform/core/text.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"

namespace zurera {

namespace crypto = platform::crypto;

namespace {

constexpr std::uint64_t kMaxSecretSize = std::uint64_t{1} << 36;

}  // namespace

crypto::AeadKey derive_secret_storage_key(const std::optional<std::string>& first_context,
                                          const std::optional<std::string>& second_context) {
  const std::string machine =
      platform::core::machine_name_from_env().value_or(std::string(kDefaultMachineName));
  crypto::Sha256 hash;
  hash.update(kSecretStorageLabel);
  hash.update(machine);
  if (first_context) hash.update(*first_context);
  if (second_context) hash.update(*second_context);
  return hash.finish();
}

crypto::AeadKey derive_secret_storage_key(const tx_db::KeyFileSecret& key_file_secret,
                                          const std::optional<std::string>& first_context,
                                          const std::optional<std::string>& second_context) {
  const auto digest = derive_secret_storage_key(first_context, second_context);
  return crypto::hmac_sha256(key_file_secret, digest);
}

Result<SealedSecret> encrypt_stored_secret(std::string_view secret,
                                           const tx_db::KeyFileSecret& key_file_secret,
                                           const std::optional<std::string>& first_context,
                                           const std::optional<std::string>& second_context) {
  const auto key = derive_secret_storage_key(key_file_secret, first_context, second_context);
  crypto::AeadNonce nonce{};
  try {
    nonce = crypto::random_fixed<crypto::kAeadNonceSize>();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (secret.size() > kMaxSecretSize) return fail("encrypt failed: aead::Error");
  SealedSecret sealed;
  sealed.nonce.assign(nonce.begin(), nonce.end());
  sealed.ciphertext = crypto::aes_256_gcm_seal(key, nonce, as_bytes(secret));
  return sealed;
}

Result<std::string> decrypt_stored_secret(ByteView nonce, ByteView ciphertext,
                                          const tx_db::KeyFileSecret& key_file_secret,
                                          const std::optional<std::string>& first_context,
                                          const std::optional<std::string>& second_context) {
  if (nonce.size() != crypto::kAeadNonceSize) return fail("decrypt failed: stored nonce is not 12 bytes");
  if (ciphertext.size() < crypto::kAeadTagSize || ciphertext.size() > kMaxSecretSize + 32) {
    return fail("decrypt failed: aead::Error");
  }
  crypto::AeadNonce fixed_nonce{};
  std::copy(nonce.begin(), nonce.end(), fixed_nonce.begin());
  const auto key = derive_secret_storage_key(key_file_secret, first_context, second_context);
  auto plain = crypto::aes_256_gcm_open(key, fixed_nonce, ciphertext);
  if (!plain) return fail("decrypt failed: aead::Error");
  std::string text(plain->begin(), plain->end());
  if (!platform::core::is_valid_utf8(text)) return fail("stored secret is not valid UTF-8");
  return text;
}

}  // namespace zurera
