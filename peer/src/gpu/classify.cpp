/*
 * Turns free-form GPU tool text into vendor names, architecture names and bounded numbers. The
 * vendor and architecture functions lower or raise the case of a device name and then take the
 * first matching substring or table row, so the order of their tests decides between several
 * matches. The two field parsers share one filter for missing values and then reject, rather than
 * clamp, a number that does not fit. No state is kept between calls.
 */
#include "gpu/classify.hpp"

#include <array>
#include <limits>

#include "gpu/tool_text.hpp"
#include "platform/core/case_mapping.hpp"

namespace zurera {
namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `word` occurs in `text` with no letter or digit directly before or after it.
bool contains_word(std::string_view text, std::string_view word) {
  // A rejected occurrence does not end the search. In "QUADRO M2000", "M2" is found at 7, but the
  // character at 9 is "0", so it fails; in "M20 M2" the second occurrence, at 4, ends the text and
  // succeeds.
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool open_before = at == 0 || !alnum(text[at - 1]);
    const auto end = at + word.size();
    const bool open_after = end == text.size() || !alnum(text[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

// Absent for the tools' markers of a missing value.
std::optional<std::string_view> field_text(std::string_view text) {
  // The result is a view into the caller's characters, which must outlive it.
  text = gpu_text::trim(text);
  if (text.empty() || text == "N/A") return std::nullopt;
  if (platform::core::equals_ignore_ascii_case(text, "[N/A]")) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> classify_gpu_vendor(std::string_view name, std::optional<std::string_view> hint) {
  const auto upper = platform::core::unicode_upper(name);
  // The name is upper-cased before matching, but the hint is searched as given, so only lower-case
  // "cuda" and "rocm" count.
  const auto hinted = [&](std::string_view word) { return hint && contains(*hint, word); };
  if (contains(upper, "NVIDIA") || hinted("cuda")) return "NVIDIA";
  if (contains(upper, "AMD") || contains(upper, "RADEON") || hinted("rocm")) return "AMD";
  if (contains(upper, "INTEL")) return "Intel";
  if (contains(upper, "APPLE")) return "Apple";
  for (std::string_view chip : {"M1", "M2", "M3", "M4"})
    if (contains_word(upper, chip)) return "Apple";
  return std::nullopt;
}

std::optional<std::string> amd_architecture(std::string_view name,
                                            std::optional<std::string_view> gfx_target) {
  // A given target decides alone and the name is then ignored. An unmatched one is returned in
  // lower case, so "GFX803" gives "gfx803" rather than an absent value.
  if (gfx_target) {
    const auto target = platform::core::unicode_lower(*gfx_target);
    if (contains(target, "gfx120")) return "RDNA 4";
    if (contains(target, "gfx110")) return "RDNA 3";
    if (contains(target, "gfx103") || contains(target, "gfx101")) return "RDNA 2";
    if (contains(target, "gfx90")) return "CDNA";
    return target;
  }
  const auto upper = platform::core::unicode_upper(name);
  if (contains(upper, "RX 7") || contains(upper, "7900") || contains(upper, "7800")) return "RDNA 3";
  if (contains(upper, "RX 6") || contains(upper, "6900") || contains(upper, "6800")) return "RDNA 2";
  return std::nullopt;
}

std::string nvidia_architecture(std::string_view compute_capability) {
  const auto cc = gpu_text::trim(compute_capability);
  struct Row {
    std::string_view cc;
    std::string_view arch;
  };
  static constexpr std::array<Row, 10> kTable = {{{"12.0", "Blackwell"},
                                                  {"9.0", "Hopper"},
                                                  {"8.9", "Ada Lovelace"},
                                                  {"8.0", "Ampere"},
                                                  {"8.6", "Ampere"},
                                                  {"8.7", "Ampere"},
                                                  {"7.5", "Turing"},
                                                  {"7.0", "Volta"},
                                                  {"7.2", "Volta"},
                                                  {"6.1", "Pascal"}}};
  if (cc.empty()) return "Unknown";
  // Rows are compared as text, not as numbers: "8.9" gives "Ada Lovelace", while "12" misses the
  // "12.0" row and becomes "SM 12".
  for (const auto& row : kTable)
    if (row.cc == cc) return std::string(row.arch);
  return "SM " + std::string(cc);
}

std::optional<std::uint8_t> parse_u8_field(std::string_view text) {
  const auto field = field_text(text);
  if (!field) return std::nullopt;
  const auto value = gpu_text::parse_decimal(*field);
  // The range must be checked before the cast, which would turn 256 into 0.
  if (!value || *value > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint32_t> parse_u32_field(std::string_view text) {
  const auto field = field_text(text);
  if (!field) return std::nullopt;
  const auto point = field->find('.');
  // Without a point, substr(0, npos) is the entire field, so whole numbers take the same path.
  const auto whole = gpu_text::parse_decimal(field->substr(0, point));
  if (!whole || *whole > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::uint64_t value = *whole;
  if (point != std::string_view::npos) {
    const auto fraction = field->substr(point + 1);
    if (fraction.empty()) return std::nullopt;
    for (char c : fraction)
      if (c < '0' || c > '9') return std::nullopt;
    // The first fraction digit is enough to round: "35.27" stays 35 and "35.5" becomes 36.
    if (fraction.front() >= '5') ++value;  // halves away from zero
  }
  // Rounding up can leave the range after the first check passed: "4294967295.5" reaches
  // 4294967296 in the 64-bit value and is rejected here.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace zurera
