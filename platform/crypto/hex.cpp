/*
 * Converts between bytes and hex digits, two characters per byte. Decoding stops at the first bad
 * character and returns an error, so no partial result gets out.
 */
#include "platform/crypto/hex.hpp"

namespace zurera::platform::crypto {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail("hex text has an odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i]);
    int lo = digit_value(text[2 * i + 1]);
    // The high digit is reported first: "zz" names position 0, "0g" position 1.
    if (hi < 0 || lo < 0)
      return fail("invalid hex digit at position " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    // "7f" gives 7 and 15, and 7 << 4 | 15 is 127.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace zurera::platform::crypto
