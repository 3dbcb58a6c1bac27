/*
 * Seals and opens messages with OpenSSL's EVP interface, using one set of helpers for both the
 * reusable AeadCipher and the one-shot functions. A context is keyed once by keyed_context; then
 * for each message start sets the nonce and feeds the associated data, update passes the text
 * through, and the final step makes or checks the tag. That order is fixed, because the tag covers
 * all that went before. A bad message comes back as an error Result, while a wrongly sized output
 * buffer throws.
 */
#include "platform/crypto/aead.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/crypto/detail/openssl.hpp"

namespace zurera::platform::crypto {

namespace {

const EVP_CIPHER* cipher_of(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::chacha20_poly1305 ? detail::chacha20_poly1305_cipher()
                                                       : detail::aes_256_gcm_cipher();
}

// The caller owns the returned context and must free it. Until release() the guard holds it, so a
// failed key setup does not leak it. No nonce is set here; start supplies one for each message.
EVP_CIPHER_CTX* keyed_context(AeadAlgorithm algorithm, const AeadKey& key, bool encrypt) {
  detail::CipherCtx ctx(detail::check_ptr(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
  detail::check(
      EVP_CipherInit_ex2(ctx.get(), cipher_of(algorithm), key.data(), nullptr, encrypt ? 1 : 0, nullptr),
      "AEAD key setup");
  return ctx.release();
}

// EVP update calls take an int length; long inputs go through in slices.
void update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size,
            const char* step) {
  // Empty input makes no call at all.
  while (size > 0) {
    // A slice is at most 1,073,741,823 bytes, so 3 GiB takes three full slices and a last one of 3
    // bytes.
    int n = static_cast<int>(std::min<std::size_t>(size, INT_MAX / 2));
    int written = 0;
    detail::check(EVP_CipherUpdate(ctx, out, &written, in, n), step);
    // A null out marks associated data: it is authenticated but produces no output.
    if (out != nullptr) out += written;
    in += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The null cipher and key keep those already set, and -1 keeps the direction. It has to run before
// any text, since associated data must come first.
void start(EVP_CIPHER_CTX* ctx, const AeadNonce& nonce, ByteView associated_data) {
  // A new nonce on the keyed context resets the cipher and MAC state.
  detail::check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), -1, nullptr), "AEAD nonce setup");
  if (!associated_data.empty())
    update(ctx, nullptr, associated_data.data(), associated_data.size(), "AEAD associated data");
}

void seal_with(EVP_CIPHER_CTX* ctx, const AeadNonce& nonce, ByteView plaintext, ByteView associated_data,
               std::span<std::uint8_t> out) {
  // Checked before anything is written: 100 bytes of plaintext need exactly 116.
  if (out.size() != plaintext.size() + kAeadTagSize)
    throw std::invalid_argument("AEAD seal buffer has the wrong size");
  start(ctx, nonce, associated_data);
  update(ctx, out.data(), plaintext.data(), plaintext.size(), "AEAD encrypt");
  // The tag goes right behind the ciphertext. When sealing in place this overwrites no plaintext,
  // as all of it has been read by then.
  std::uint8_t* tag = out.data() + plaintext.size();
  int written = 0;
  // Neither cipher pads, so this step adds no ciphertext and the length is ignored; it completes
  // the tag, which can be fetched only afterwards.
  detail::check(EVP_EncryptFinal_ex(ctx, tag, &written), "AEAD encrypt final");
  detail::check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), tag),
                "AEAD tag");
}

Result<void> open_with(EVP_CIPHER_CTX* ctx, const AeadNonce& nonce, ByteView sealed, ByteView associated_data,
                       std::span<std::uint8_t> out) {
  // Must come before the subtraction, which is unsigned and would wrap round for a short input.
  if (sealed.size() < kAeadTagSize) return fail("AEAD message shorter than its tag");
  std::size_t text_size = sealed.size() - kAeadTagSize;
  if (out.size() != text_size) throw std::invalid_argument("AEAD open buffer has the wrong size");
  // OpenSSL takes the expected tag through a non-const pointer.
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + text_size, kAeadTagSize);
  start(ctx, nonce, associated_data);
  update(ctx, out.data(), sealed.data(), text_size, "AEAD decrypt");
  // The expected tag has to be in place before the final call, which does the comparison.
  detail::check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag),
                "AEAD tag");
  std::uint8_t final_block[1];
  int written = 0;
  // By now `out` already holds decrypted but unproven text. Only this call tells whether it is
  // genuine, so on a mismatch the text is wiped. When opening in place, that wipes the ciphertext
  // too.
  if (EVP_DecryptFinal_ex(ctx, final_block, &written) != 1) {
    // Takes the failure off OpenSSL's per-thread error queue, so a later call does not report it
    // as its own.
    ERR_clear_error();
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return fail("AEAD authentication failed");
  }
  return {};
}

Result<Bytes> open_to_bytes(EVP_CIPHER_CTX* ctx, const AeadNonce& nonce, ByteView sealed,
                            ByteView associated_data) {
  // open_with makes the same check, but the allocation below needs it earlier: a 10-byte input
  // would otherwise ask for a wrapped, enormous size.
  if (sealed.size() < kAeadTagSize) return fail("AEAD message shorter than its tag");
  Bytes out(sealed.size() - kAeadTagSize);
  auto opened = open_with(ctx, nonce, sealed, associated_data, out);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return out;
}

}  // namespace

// Each direction gets its own context, so sealing and opening can alternate without keying again.
// If the second setup throws, the destructor does not run for the unfinished object, so the first
// context is freed by hand.
AeadCipher::AeadCipher(AeadAlgorithm algorithm, const AeadKey& key)
    : algorithm_(algorithm), encrypt_(keyed_context(algorithm, key, true)), decrypt_(nullptr) {
  try {
    decrypt_ = keyed_context(algorithm, key, false);
  } catch (...) {
    EVP_CIPHER_CTX_free(encrypt_);
    throw;
  }
}

// Freeing a null context does nothing, which lets a moved-from object be destroyed.
AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

// The source is left with null contexts: it may be destroyed or assigned to, but must not seal or
// open.
AeadCipher::AeadCipher(AeadCipher&& other) noexcept
    : algorithm_(other.algorithm_),
      encrypt_(std::exchange(other.encrypt_, nullptr)),
      decrypt_(std::exchange(other.decrypt_, nullptr)) {}

AeadCipher& AeadCipher::operator=(AeadCipher&& other) noexcept {
  // Without this test a move onto itself would free both contexts and then keep the dangling
  // pointers.
  if (this != &other) {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    algorithm_ = other.algorithm_;
    encrypt_ = std::exchange(other.encrypt_, nullptr);
    decrypt_ = std::exchange(other.decrypt_, nullptr);
  }
  return *this;
}

// The caller chooses the nonce and must not repeat it under the same key; nothing here remembers
// which were used.
Bytes AeadCipher::seal(const AeadNonce& nonce, ByteView plaintext, ByteView associated_data) {
  Bytes out(plaintext.size() + kAeadTagSize);
  seal_with(encrypt_, nonce, plaintext, associated_data, out);
  return out;
}

void AeadCipher::seal_into(const AeadNonce& nonce, ByteView plaintext, ByteView associated_data,
                           std::span<std::uint8_t> out) {
  seal_with(encrypt_, nonce, plaintext, associated_data, out);
}

Result<Bytes> AeadCipher::open(const AeadNonce& nonce, ByteView sealed, ByteView associated_data) {
  return open_to_bytes(decrypt_, nonce, sealed, associated_data);
}

Result<void> AeadCipher::open_into(const AeadNonce& nonce, ByteView sealed, ByteView associated_data,
                                   std::span<std::uint8_t> out) {
  return open_with(decrypt_, nonce, sealed, associated_data, out);
}

Bytes aead_seal(AeadAlgorithm algorithm, const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                ByteView associated_data) {
  // The guard frees the context on return and on an exception alike.
  detail::CipherCtx ctx(keyed_context(algorithm, key, true));
  Bytes out(plaintext.size() + kAeadTagSize);
  seal_with(ctx.get(), nonce, plaintext, associated_data, out);
  return out;
}

Result<Bytes> aead_open(AeadAlgorithm algorithm, const AeadKey& key, const AeadNonce& nonce, ByteView sealed,
                        ByteView associated_data) {
  // Keyed for decryption only, since a single open needs no sealing context.
  detail::CipherCtx ctx(keyed_context(algorithm, key, false));
  return open_to_bytes(ctx.get(), nonce, sealed, associated_data);
}

}  // namespace zurera::platform::crypto
