#pragma once
// HMAC-SHA256, in one call or fed piece by piece.
#include <string_view>

#include "platform/crypto/sha256.hpp"

struct evp_mac_ctx_st;

namespace zurera::platform::crypto {

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// Incremental MAC under one key: update() any number of times, then finish(),
// after which the object starts over under the same key.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  HmacSha256& update(ByteView data);
  HmacSha256& update(std::string_view text) { return update(as_bytes(text)); }
  Sha256Digest finish();

 private:
  evp_mac_ctx_st* ctx_;
};

}  // namespace zurera::platform::crypto
