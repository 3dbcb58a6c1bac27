/*
 * Supplies the real random and time sources behind IdClock and builds prefixed ids from whichever
 * source it is handed.
 */
#include "agent_compat/id_clock.hpp"

#include <array>
#include <chrono>
#include <random>

namespace zurera {
namespace {

std::string random_uuid_v4_hex() {
  // One device per thread, so concurrent callers need no lock.
  thread_local std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Four draws of 32 bits fill the 16 bytes, the low byte of each word first.
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  // The high four bits are overwritten: 0xAB becomes 0x4B, so the 13th digit is always 4. Below,
  // the top two bits of byte 8 become 10, so 0xFF turns into 0xBF and the 17th digit is 8, 9, a or
  // b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (const unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  return hex;
}

std::uint64_t system_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

const IdClock& system_id_clock() {
  static const IdClock source{random_uuid_v4_hex, system_unix_seconds};
  return source;
}

std::string new_tool_call_id(const IdClock& source) {
  return "call_" + source.uuid_hex();
}

std::string new_response_id(const IdClock& source) {
  return "resp_" + source.uuid_hex();
}

}  // namespace zurera
