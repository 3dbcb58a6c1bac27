/*
 * Fills buffers from RAND_bytes and throws if it fails, so a normal return means every byte was
 * written.
 */
#include "platform/crypto/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/detail/openssl.hpp"

namespace zurera::platform::crypto {

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so larger buffers are filled in several rounds.
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    detail::check(RAND_bytes(out.data(), static_cast<int>(n)), "RAND_bytes");
    out = out.subspan(n);
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  fill_random(out);
  return out;
}

}  // namespace zurera::platform::crypto
