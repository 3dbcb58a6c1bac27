/*
 * Turns the raw output of a tool into clean text and cuts it into fields. lossy_utf8 makes an
 * owned string by walking the bytes with scan_sequence; the splitting functions hand back views
 * rather than copies, so the text they are given must outlive their results. Lines and pieces pass
 * through trim, so white space around a field never reaches the caller.
 */
#include "gpu/tool_text.hpp"

#include "platform/core/text.hpp"

namespace zurera::gpu_text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The UTF-8 sequence at the start of `s`: valid with its length, or invalid with
// the length of its maximal invalid subpart (a lead byte and the continuation
// bytes that still formed a valid prefix), which one U+FFFD replaces.
struct Sequence {
  bool valid;
  std::size_t length;
};

// Needs a non-empty `s`, since s[0] is read unchecked. The length is at least 1 even for a bad
// byte, which is what lets the loop in lossy_utf8 always move forward.
Sequence scan_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {true, 1};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The second byte has a narrower range after some lead bytes: E0 and F0 raise the lower bound
    // to shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 to stay
    // within U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  std::size_t n = 1;
  while (n < len && n < s.size()) {
    const auto b = static_cast<unsigned char>(s[n]);
    if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) break;
    ++n;
  }
  // A cut-off "E2 82" gives len 3 but n 2, so both bytes become a single U+FFFD.
  return {n == len, n};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto seq = scan_sequence(bytes);
    out.append(seq.valid ? bytes.substr(0, seq.length) : kReplacement);
    bytes.remove_prefix(seq.length);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  return platform::core::trim_unicode(text);
}

std::string_view first_word(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto rest = text.substr(i);
    // White space begins at i exactly when trimming from there shortens the rest, which also
    // catches multi-byte spaces. Text that starts with white space gives an empty word.
    if (platform::core::trim_unicode_start(rest).size() < rest.size()) return text.substr(0, i);
  }
  return text;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    // With no separator left, `at` is npos and substr takes the whole rest. "a,,b" gives "a", ""
    // and "b"; empty text gives one empty piece.
    out.push_back(trim(text.substr(0, at)));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  return platform::core::parse_unsigned<std::uint64_t>(text);
}

}  // namespace zurera::gpu_text
