/*
 * Hashes with SHA-256, either in one call or through an object that owns an OpenSSL digest
 * context. Both use the shared algorithm from sha256_md, and failures throw. A moved-from object
 * has a null context and may only be destroyed or assigned to.
 */
#include "platform/crypto/sha256.hpp"

#include <utility>

#include "platform/crypto/detail/openssl.hpp"

namespace zurera::platform::crypto {

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  detail::check(EVP_Digest(data.data(), data.size(), out.data(), &len, detail::sha256_md(), nullptr),
                "SHA-256");
  return out;
}

Sha256::Sha256() : ctx_(detail::check_ptr(EVP_MD_CTX_new(), "EVP_MD_CTX_new")) {
  // Frees the context if the init below throws, since the destructor would not run.
  detail::MdCtx guard(ctx_);
  detail::check(EVP_DigestInit_ex2(ctx_, detail::sha256_md(), nullptr), "SHA-256 init");
  guard.release();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // The old context goes first, or overwriting the pointer would leak it.
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256& Sha256::update(ByteView data) {
  detail::check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "SHA-256 update");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  detail::check(EVP_DigestFinal_ex(ctx_, out.data(), &len), "SHA-256 final");
  // A null type keeps the digest chosen in the constructor and resets the state for the next
  // message.
  detail::check(EVP_DigestInit_ex2(ctx_, nullptr, nullptr), "SHA-256 init");
  return out;
}

}  // namespace zurera::platform::crypto
