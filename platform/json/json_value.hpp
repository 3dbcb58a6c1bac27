#pragma once
// Generic JSON values of the agent adapter: objects ordered by key, written
// compact, integers kept apart from floating-point numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zurera {

using Json = nlohmann::json;

// Parses one JSON document; nothing when the text is not JSON or nests deeper
// than kMaxJsonDepth. Never throws.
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
