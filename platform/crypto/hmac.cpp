/*
 * Computes HMAC-SHA256 through an OpenSSL MAC context that each object owns alone. The one-call
 * function is a temporary object run through update and finish, so both routes share the same
 * code. Moving leaves the source with a null context, after which it may only be destroyed or
 * assigned to.
 */
#include "platform/crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <utility>

#include "platform/crypto/detail/openssl.hpp"

namespace zurera::platform::crypto {

namespace {

void init_hmac(EVP_MAC_CTX* ctx, ByteView key) {
  // A writable array, because the parameter constructor takes a non-const char pointer; the size 0
  // makes it measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_data = key.empty() ? &kEmpty : key.data();
  detail::check(EVP_MAC_init(ctx, key_data, key.size(), params), "HMAC init");
}

}  // namespace

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  return HmacSha256(key).update(data).finish();
}

HmacSha256::HmacSha256(ByteView key)
    : ctx_(detail::check_ptr(EVP_MAC_CTX_new(detail::hmac_mac()), "EVP_MAC_CTX_new")) {
  // The destructor does not run when a constructor throws, so the guard frees the context if
  // init_hmac fails.
  detail::MacCtx guard(ctx_);
  init_hmac(ctx_, key);
  guard.release();
}

HmacSha256::~HmacSha256() {
  EVP_MAC_CTX_free(ctx_);
}

HmacSha256::HmacSha256(HmacSha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

HmacSha256& HmacSha256::update(ByteView data) {
  // Empty input adds nothing to the MAC, and its view may hold a null pointer.
  if (!data.empty()) detail::check(EVP_MAC_update(ctx_, data.data(), data.size()), "HMAC update");
  return *this;
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out{};
  std::size_t len = 0;
  detail::check(EVP_MAC_final(ctx_, out.data(), &len, out.size()), "HMAC final");
  // A null key re-initialises under the key already set.
  detail::check(EVP_MAC_init(ctx_, nullptr, 0, nullptr), "HMAC init");
  return out;
}

}  // namespace zurera::platform::crypto
