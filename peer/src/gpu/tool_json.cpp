/*
 * Reads values out of tool reports whose keys and number formats vary. Lookups return pointers
 * into the caller's document, with nullptr for nothing found, and the value readers accept that
 * nullptr, so the two can be chained without checks. Two search rules exist side by side:
 * first_present stops at the first entry that exists, whereas json_u64_at_pointers goes on until a
 * value yields a number.
 */
#include "gpu/tool_json.hpp"

#include <cmath>
#include <limits>

#include "gpu/tool_text.hpp"
#include "platform/json/json_value.hpp"

namespace zurera::gpu_json {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Negative values give 0 and 2.5 gives 3; NaN has no sensible number and gives none.
std::optional<std::uint64_t> round_clamp(double v, std::uint64_t max) {
  if (std::isnan(v)) return std::nullopt;
  const double r = std::round(v);  // halves away from zero
  if (r <= 0) return 0;
  // As a double, the 64-bit maximum becomes 2^64. Comparing with >= therefore catches every value
  // that would not fit and keeps the cast below defined.
  if (r >= static_cast<double>(max)) return max;
  return static_cast<std::uint64_t>(r);
}

std::optional<std::uint64_t> number_from_text(std::string_view text) {
  // Tried first because a double cannot hold every integer above 2^53 exactly.
  if (auto n = gpu_text::parse_decimal(text)) return n;
  // The whole text as a floating-point number (no white space, units or "%").
  if (text.find_first_not_of("+-.eE0123456789") != std::string_view::npos) return std::nullopt;
  std::string owned(text);
  char* end = nullptr;
  const double v = std::strtod(owned.c_str(), &end);
  // The end check refuses partly numeric text such as "12e" or "1-2", where strtod stops early.
  // "55.5" passes and gives 56.
  if (owned.empty() || end != owned.c_str() + owned.size()) return std::nullopt;
  return round_clamp(v, kU64Max);
}

}  // namespace

std::optional<Json> parse(std::string_view text) {
  // With exceptions off, malformed input gives a discarded value, which must be tested for before
  // use.
  auto doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

const Json* at_pointer(const Json& value, std::string_view pointer) {
  const Json* current = &value;
  if (pointer.empty()) return current;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  for (;;) {
    // The split comes before the unescaping, so a "/" written as "~1" stays inside its key.
    const auto slash = pointer.find('/');
    const auto segment = pointer.substr(0, slash);
    std::string token;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      const char c = segment[i];
      // One pass from left to right: "~01" becomes "~1" and is not decoded a second time to "/".
      if (c == '~' && i + 1 < segment.size() && (segment[i + 1] == '0' || segment[i + 1] == '1')) {
        token += segment[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += c;
      }
    }
    if (current->is_object()) {
      const auto it = current->find(token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      // Array indexes must be written plainly: "0" and "10" are accepted, "01" and "+1" are not.
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      const auto index = gpu_text::parse_decimal(token);
      if (!index || token.front() == '+' || *index >= current->size()) return nullptr;
      current = &(*current)[static_cast<std::size_t>(*index)];
    } else {
      return nullptr;
    }
    // A trailing "/" leaves one more, empty segment, so "/a/" looks for the key "" inside "a".
    if (slash == std::string_view::npos) return current;
    pointer.remove_prefix(slash + 1);
  }
}

const Json* lookup(const Json& value, std::string_view entry) {
  if (entry.starts_with('/')) return at_pointer(value, entry);
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(entry));
  return it == value.end() ? nullptr : &*it;
}

const Json* first_present(const Json& value, std::initializer_list<std::string_view> entries) {
  // Existing is enough: a member that holds null or an unexpected type is returned and hides the
  // later spellings.
  for (auto entry : entries)
    if (const auto* found = lookup(value, entry)) return found;
  return nullptr;
}

std::optional<std::uint64_t> whole_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return json_u64(*value);
}

std::optional<std::uint64_t> unsigned_value(const Json* value) {
  if (auto n = whole_number(value)) return n;
  if (value != nullptr && value->is_string())
    return gpu_text::parse_decimal(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string> text_value(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> rounded_number(const Json* value, std::uint64_t max) {
  if (value == nullptr) return std::nullopt;
  // Unsigned is tested before the general integer case, because values above the signed maximum
  // would not survive being read as int64.
  if (value->is_number_unsigned()) return std::min(value->get<std::uint64_t>(), max);
  if (value->is_number_integer())
    return value->get<std::int64_t>() < 0 ? 0 : std::min<std::uint64_t>(value->get<std::int64_t>(), max);
  if (value->is_number_float()) return round_clamp(value->get<double>(), max);
  return std::nullopt;
}

std::uint64_t memory_mib(std::uint64_t value) {
  // 1,000,000 stays as it is, while 1,048,576 is taken as bytes and gives 1. A byte count below
  // about one million would be read as MiB.
  return value <= 1'000'000 ? value : value >> 20;
}

std::optional<std::uint64_t> json_u64_at_pointers(const Json& value,
                                                  std::initializer_list<std::string_view> pointers) {
  for (auto pointer : pointers) {
    const auto* found = at_pointer(value, pointer);
    if (found == nullptr) continue;
    if (found->is_string()) {
      if (auto n = number_from_text(found->get_ref<const std::string&>())) return n;
      // Text such as "N/A" does not end the search; the next pointer gets its turn.
      continue;
    }
    if (auto n = rounded_number(found, kU64Max)) return n;
  }
  return std::nullopt;
}

const Json* array_or_member(const Json& document, std::initializer_list<std::string_view> members) {
  if (document.is_array()) return &document;
  if (!document.is_object()) return nullptr;
  for (auto member : members) {
    const auto* found = lookup(document, member);
    // An empty array counts as found, so later members are not consulted.
    if (found != nullptr && found->is_array()) return found;
  }
  return nullptr;
}

}  // namespace zurera::gpu_json
