/*
 * Provides environment lookup, text trimming and lower-casing, and random UUIDs without shared
 * state of its own. Text is handled as UTF-8 bytes: values from the environment are checked before
 * they are returned, and trimming recognises white space by its byte sequences.
 */
#include "config_support.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace zurera::config_support {
namespace {

}  // namespace

// The lead byte gives the sequence length, 0 marking a byte that cannot start one, and each
// following byte must have the form 10xxxxxx. For example 0xC3 >> 5 is 6, so one continuation byte
// must follow.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checked before the loop below reads ahead, so a sequence cut off at the end is rejected
    // without reading past it.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

namespace {

// Length of the white-space character at the front of `s`, 0 when none.
size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  // Reads past the end give 0, which matches none of the sequences below, so a truncated character
  // is not white space.
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (b0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  // Copied because getenv's storage may change with a later change of the environment.
  return std::string(v);
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view text) {
  while (size_t n = space_at(text)) text.remove_prefix(n);
  for (;;) {
    bool cut = false;
    for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      // The match must cover exactly the last n bytes. For a trailing C2 A0, n = 1 sees only A0
      // and fails, then n = 2 matches and both bytes go.
      if (space_at(text.substr(text.size() - n)) == n) {
        text.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return text;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
  // filled.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  // Sets the version digit to 4 and, on the next line, the top two variant bits to 10: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace zurera::config_support
