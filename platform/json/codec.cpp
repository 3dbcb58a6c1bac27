#include "platform/json/codec.hpp"

#include "platform/json/number_text.hpp"

namespace zurera::platform::json::detail {

std::string index_segment(std::size_t index) {
  std::string out = "[";
  append_unsigned(out, index);
  out += ']';
  return out;
}

bool read_unsigned(Reader& r, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  Number number;
  if (!r.read_number(number, name)) return false;
  switch (number.kind) {
    case Number::Kind::unsigned_integer:
      if (number.u > max) return r.fail_invalid_value(number.describe(), name);
      out = number.u;
      return true;
    case Number::Kind::signed_integer:
      return r.fail_invalid_value(number.describe(), name);
    case Number::Kind::floating:
      break;
  }
  return r.fail_invalid_type(number.describe(), name);
}

bool read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out) {
  Number number;
  if (!r.read_number(number, name)) return false;
  switch (number.kind) {
    case Number::Kind::unsigned_integer:
      if (number.u > static_cast<std::uint64_t>(max)) return r.fail_invalid_value(number.describe(), name);
      out = static_cast<std::int64_t>(number.u);
      return true;
    case Number::Kind::signed_integer:
      if (number.i < min) return r.fail_invalid_value(number.describe(), name);
      out = number.i;
      return true;
    case Number::Kind::floating:
      break;
  }
  return r.fail_invalid_type(number.describe(), name);
}

bool read_uuid(Reader& r, Uuid& out) {
  std::string_view text;
  if (!r.read_string_view(text, "a formatted UUID string")) return false;
  auto parsed = Uuid::parse(text);
  if (!parsed) return r.fail("UUID parsing failed: " + parsed.error());
  out = *parsed;
  return true;
}

bool read_timestamp(Reader& r, Timestamp& out) {
  std::string_view text;
  if (!r.read_string_view(text, "a formatted date and time string or a unix timestamp")) return false;
  auto parsed = parse_rfc3339(text);
  if (!parsed) return r.fail(parsed.error());
  out = *parsed;
  return true;
}

}  // namespace zurera::platform::json::detail
