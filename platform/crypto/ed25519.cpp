/*
 * Signs and verifies with Ed25519 by loading raw key bytes into an OpenSSL key for each call, so
 * no state lives between calls. Signing trouble throws, whereas verification answers false for bad
 * outside input and throws only when OpenSSL itself cannot set up.
 */
#include "platform/crypto/ed25519.hpp"

#include <openssl/err.h>

#include "platform/crypto/detail/openssl.hpp"
#include "platform/crypto/random.hpp"

namespace zurera::platform::crypto {

namespace {

// OpenSSL may refuse a null pointer even with a zero length.
const std::uint8_t* data_or_empty(ByteView bytes) {
  // Static, so the returned pointer stays valid after the call.
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

}  // namespace

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  Ed25519PublicKey out{};
  detail::raw_public_key("ED25519", seed, out);
  return out;
}

Ed25519KeyPair ed25519_key_pair(const Ed25519Seed& seed) {
  return {seed, ed25519_public_key(seed)};
}

Ed25519KeyPair ed25519_generate() {
  Ed25519KeyPair pair{};
  // The seed must be filled first, since the public key is derived from it.
  fill_random(pair.seed);
  pair.public_key = ed25519_public_key(pair.seed);
  return pair;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  auto key = detail::raw_private_key("ED25519", seed);
  detail::MdCtx ctx(detail::check_ptr(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  // No digest name is given: Ed25519 does its own hashing and takes the message in one call.
  detail::check(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr),
                "Ed25519 sign init");
  Ed25519Signature out{};
  std::size_t len = out.size();
  detail::check(EVP_DigestSign(ctx.get(), out.data(), &len, data_or_empty(message), message.size()),
                "Ed25519 sign");
  return out;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, ByteView signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  detail::Pkey key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
  if (!key) {
    // A refused key is an ordinary answer here, so its error must not linger for throw_openssl to
    // report later.
    ERR_clear_error();
    return false;
  }
  detail::MdCtx ctx(detail::check_ptr(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  detail::check(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr),
                "Ed25519 verify init");
  // Only 1 means valid; both 0 and negative results become false.
  bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace zurera::platform::crypto
