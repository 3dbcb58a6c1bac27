#pragma once
// Bytes from the operating system's secure random source (OpenSSL's DRBG,
// seeded by the OS). A failing source is a broken system: it throws
// std::runtime_error rather than handing out weak bytes.
#include "platform/crypto/bytes.hpp"

namespace zurera::platform::crypto {

void fill_random(std::span<std::uint8_t> out);

Bytes random_bytes(std::size_t count);

template <std::size_t N>
FixedBytes<N> random_fixed() {
  FixedBytes<N> out{};
  fill_random(out);
  return out;
}

}  // namespace zurera::platform::crypto
