/*
 * Unequal lengths return false at once; equal-sized inputs go to CRYPTO_memcmp, whose time depends
 * on length, not content.
 */
#include "platform/crypto/compare.hpp"

#include <openssl/crypto.h>

namespace zurera::platform::crypto {

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zurera::platform::crypto
