#pragma once
// Generic JSON values of the agent adapter: objects ordered by key, written
// compact, integers kept apart from floating-point numbers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zurera {

using Json = nlohmann::json;

// Why a text is not one JSON document: nothing but white space, a syntax error
// (offset: the byte where reading stopped), or nesting past kMaxJsonDepth.
struct JsonParseError {
  enum class Kind { empty, syntax, too_deep };
  Kind kind = Kind::syntax;
  std::size_t offset = 0;
  bool operator==(const JsonParseError&) const = default;
};

// Parses one JSON document in a single pass over the text. It accepts exactly
// what is_json_text accepts: no byte-order mark, no NUL byte, nesting at most
// kMaxJsonDepth deep. Never throws.
std::expected<Json, JsonParseError> parse_json_document(std::string_view text);

// The same, with the reason dropped.
std::optional<Json> parse_json_value(std::string_view text);

// Compact JSON text: no white space, members in ascending key order, invalid
// UTF-8 in strings replaced by U+FFFD.
std::string compact_json(const Json& value);
void append_compact_json(std::string& out, const Json& value);

// A non-negative integer (unsigned, or signed and not negative); never a floating-point number.
std::optional<std::uint64_t> json_u64(const Json& value);
// An integer that fits a signed 64-bit integer; never a floating-point number.
std::optional<std::int64_t> json_i64(const Json& value);
// The value when it is a JSON string.
const std::string* json_text(const Json& value);
// The member of an object, or nullptr when value is no object or has no such member.
const Json* json_member(const Json& value, std::string_view key);
Json* json_member(Json& value, std::string_view key);
// The member's text when the member is a JSON string; nullptr otherwise.
const std::string* json_text_member(const Json& value, std::string_view key);

}  // namespace zurera
