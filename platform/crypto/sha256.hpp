#pragma once
// SHA-256, in one call or fed piece by piece.
#include <string_view>

#include "platform/crypto/bytes.hpp"

struct evp_md_ctx_st;

namespace zurera::platform::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = FixedBytes<kSha256Size>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view text) {
  return sha256(as_bytes(text));
}

// Incremental hashing: update() any number of times, then finish(), after
// which the object starts over and may hash the next message.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  Sha256& update(std::string_view text) { return update(as_bytes(text)); }
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace zurera::platform::crypto
