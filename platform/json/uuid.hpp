#pragma once
// 128-bit UUIDs: read from any standard text form, written lower-case hyphenated.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace zurera::platform::json {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts 32 hex digits ("simple"), the 8-4-4-4-12 hyphenated form, that form
  // in braces, or behind the lower-case prefix "urn:uuid:"; digits in either case.
  // Version and variant bits are not examined. The error is the reason, e.g.
  // "invalid group count: expected 5, found 3".
  static Result<Uuid> parse(std::string_view text);
  // A random version-4 UUID from the operating system's secure generator.
  static Uuid random_v4();
  // A version-7 UUID: the Unix time in milliseconds, then random bits. Those
  // one thread makes are strictly increasing (a 12-bit counter follows the
  // time within a millisecond), so keys made of them are appended in order
  // rather than scattered over a table's pages.
  static Uuid time_ordered_v7();

  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
  std::string to_string() const;
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace zurera::platform::json
