/*
 * Turns text into a Json value under a nesting limit, writes values back as compact text, and
 * looks into them without throwing on a wrong type. parse_json_document does the parsing: the
 * builder is fed by the library's event parser and records why it stopped, and the function turns
 * that into an error kind and a byte offset. The accessors answer a missing member or an
 * unsuitable type with an empty optional or a null pointer.
 */
#include "platform/json/json_value.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/json/json_scan.hpp"

namespace zurera {

namespace {

// The reader's own value builder, stopped once nesting passes kMaxJsonDepth so
// that no deeper value is ever built (the writers recurse).
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // Without exceptions a syntax error is kept in the base class, where is_errored() finds it after
  // the parse.
  explicit DepthLimitedBuilder(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  // enter() runs first, so a container past the limit never reaches the base class, and the false
  // result stops the parser.
  bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
  bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    error_position_ = position;
    return Base::parse_error(position, token, error);
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }

 private:
  bool enter() {
    // The 128th nested container is still accepted, the 129th is not, the same bound as in the
    // scanner.
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
};

bool only_json_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<Json, JsonParseError> parse_json_document(std::string_view text) {
  using Kind = JsonParseError::Kind;
  if (only_json_space(text)) return std::unexpected(JsonParseError{Kind::empty, text.size()});
  // The reader would skip a byte-order mark and take a NUL byte for the end of
  // the text; neither is JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(JsonParseError{Kind::syntax, 0});
  Json value;
  DepthLimitedBuilder builder(value);
  const bool parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
  // Must be tested before the syntax case: stopping in enter() also makes the parse fail, but
  // reports no position.
  if (builder.too_deep()) return std::unexpected(JsonParseError{Kind::too_deep, 0});
  if (!parsed || builder.is_errored()) {
    // The reader counts the character it stopped at (the end counts too).
    const std::size_t read = builder.error_position();
    // A count of 5 means the fifth character, at offset 4. Zero stays zero instead of wrapping
    // round, and the result is capped at the text's length.
    return std::unexpected(JsonParseError{Kind::syntax, std::min(read > 0 ? read - 1 : 0, text.size())});
  }
  // A text such as 1, NUL, x has parsed as 1 by now; it is refused here with offset 1.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(JsonParseError{Kind::syntax, nul});
  }
  return value;
}

std::optional<Json> parse_json_value(std::string_view text) {
  auto parsed = parse_json_document(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string compact_json(const Json& value) {
  // An indent of -1 keeps everything on one line, and the replace handler writes U+FFFD for
  // invalid UTF-8 where the default would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_compact_json(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

std::optional<std::uint64_t> json_u64(const Json& value) {
  // The library counts unsigned numbers as integers too, so they are taken first. A signed 5 set
  // by code gives 5 as well; -1 and 5.0 give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    // 9223372036854775808 is one past the largest signed value and gives nothing rather than a
    // negative number.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The pointer refers to the string inside value, so it lasts only while value lives and keeps that
// string.
const std::string* json_text(const Json& value) {
  return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Json* json_member(Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  // A missing member and one that is not a string both give null; a caller that must tell them
  // apart needs json_member.
  return member != nullptr ? json_text(*member) : nullptr;
}

}  // namespace zurera
