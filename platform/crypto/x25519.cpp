#include "platform/crypto/x25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "platform/crypto/detail/openssl.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/wipe.hpp"

namespace zurera::platform::crypto {

X25519PublicKey x25519_public_key(const X25519SecretKey& secret_key) {
  X25519PublicKey out{};
  detail::raw_public_key("X25519", secret_key, out);
  return out;
}

X25519KeyPair x25519_key_pair(const X25519SecretKey& secret_key) {
  return {secret_key, x25519_public_key(secret_key)};
}

X25519KeyPair x25519_generate() {
  X25519KeyPair pair{};
  fill_random(pair.secret_key);
  pair.public_key = x25519_public_key(pair.secret_key);
  return pair;
}

Result<X25519SharedSecret> x25519_shared_secret(const X25519SecretKey& secret_key,
                                                const X25519PublicKey& peer_public_key) {
  return X25519PrivateKey(secret_key).shared_secret(peer_public_key);
}

X25519PrivateKey::X25519PrivateKey(const X25519SecretKey& secret_key)
    : key_(detail::raw_private_key("X25519", secret_key)) {
  std::size_t len = public_key_.size();
  detail::check(EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &len), "raw public key");
}

X25519PrivateKey X25519PrivateKey::generate() {
  X25519SecretKey secret{};
  fill_random(secret);
  X25519PrivateKey key(secret);
  secure_wipe(secret);
  return key;
}

Result<X25519SharedSecret> X25519PrivateKey::shared_secret(const X25519PublicKey& peer_public_key) const {
  detail::Pkey theirs(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public_key.data(),
                                                     peer_public_key.size()));
  if (!theirs) return fail("invalid X25519 public key");
  detail::PkeyCtx ctx(
      detail::check_ptr(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), "X25519 context"));
  detail::check(EVP_PKEY_derive_init(ctx.get()), "X25519 derive init");
  // OpenSSL itself refuses the all-zero result here; both paths end in the same error.
  X25519SharedSecret out{};
  std::size_t len = out.size();
  if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    ERR_clear_error();
    return fail("X25519 shared secret is all zero (small-order public key)");
  }
  static constexpr X25519SharedSecret kZero{};
  if (CRYPTO_memcmp(out.data(), kZero.data(), out.size()) == 0) {
    return fail("X25519 shared secret is all zero (small-order public key)");
  }
  return out;
}

}  // namespace zurera::platform::crypto
