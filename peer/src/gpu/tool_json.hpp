#pragma once
// Reading the JSON reports of GPU tools: lookups by key or JSON Pointer and the
// tools' ways of writing numbers.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zurera::gpu_json {

using Json = nlohmann::json;

// The whole text as one JSON document; absent when it is not valid JSON.
std::optional<Json> parse(std::string_view text);

// RFC 6901 pointer lookup; nullptr when the pointer leads nowhere.
const Json* at_pointer(const Json& value, std::string_view pointer);

// One entry of a lookup list: a JSON Pointer when it starts with "/", else a member key.
const Json* lookup(const Json& value, std::string_view entry);

// The first entry of the list that exists decides (later entries are not tried);
// nullptr when none exists.
const Json* first_present(const Json& value, std::initializer_list<std::string_view> entries);

// A JSON integer (no fraction or exponent) that is not negative.
std::optional<std::uint64_t> whole_number(const Json* value);

// A non-negative JSON integer, or a string holding an unsigned decimal.
std::optional<std::uint64_t> unsigned_value(const Json* value);

// A JSON string's text.
std::optional<std::string> text_value(const Json* value);

// A JSON number rounded to a whole number (halves away from zero) and clamped to
// 0..max; absent for any other kind of value.
std::optional<std::uint64_t> rounded_number(const Json* value, std::uint64_t max);

// Memory amounts: up to 1,000,000 are MiB, larger values are bytes (converted to MiB).
std::uint64_t memory_mib(std::uint64_t value);

// The first pointer whose value yields a number: unsigned decimal text, float text
// (rounded, clamped), a JSON number (negative integers give 0, floats rounded).
std::optional<std::uint64_t> json_u64_at_pointers(const Json& value,
                                                  std::initializer_list<std::string_view> pointers);

// A device list: the document when it is an array, else the first of `members`
// that holds an array (members holding something else are passed over).
const Json* array_or_member(const Json& document, std::initializer_list<std::string_view> members);

}  // namespace zurera::gpu_json
