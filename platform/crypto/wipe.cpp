#include "platform/crypto/wipe.hpp"

#include <openssl/crypto.h>

namespace zurera::platform::crypto {

void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace zurera::platform::crypto
