/*
 * Builds JSON text by appending to the caller's string, with commas and line breaks worked out
 * from a little state instead of a stack. Every value and key first goes through separate(), which
 * consults the depth, whether the innermost container is still empty, and whether a key was just
 * written. Callers must pair each begin with its end and follow each key with one value, as
 * nothing here checks the order. Whole nlohmann values are written by recursion through the same
 * public methods.
 */
#include "platform/json/writer.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/json/detail/plain_ascii.hpp"
#include "platform/json/detail/utf8.hpp"
#include "platform/json/number_text.hpp"

namespace zurera::platform::json {

namespace {

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Copies each stretch that needs no escaping in one append, then handles the single character
    // or sequence that stopped it.
    const auto* run = p;
    p = detail::skip_plain_ascii(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (*p < 0x80) {
      append_escape(out, *p++);
      continue;
    }
    // A positive result is the length of a valid sequence; a negative one is minus the number of
    // bytes to replace. It must not be zero, or p would stop advancing.
    const int n = detail::utf8_sequence(p, end);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for each ill-formed subpart
      p += -n;
    }
  }
  out += '"';
}

void Writer::separate() {
  // The key already placed the comma and indentation for this member, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  if (layout_ == Layout::indented) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
}

void Writer::open(char bracket) {
  separate();
  out_ += bracket;
  ++depth_;
  // One flag serves all levels: opening sets it, and closing clears it because the closed
  // container is itself an item of its parent. In [[],1] the inner close leaves it false, so 1
  // gets its comma.
  first_ = true;
}

void Writer::close(char bracket) {
  // The depth drops first so that the closing bracket lines up with the line that opened the
  // container.
  --depth_;
  // An empty container stays on one line, as [] or {}.
  if (layout_ == Layout::indented && !first_) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_ += bracket;
  first_ = false;
}

void Writer::begin_object() {
  open('{');
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  open('[');
}
void Writer::end_array() {
  close(']');
}

void Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += layout_ == Layout::indented ? ": " : ":";
  after_key_ = true;
}

void Writer::prepared_key(std::string_view quoted_with_colon) {
  separate();
  // The text is copied unchanged, so it must already be quoted, escaped and end in its colon.
  out_ += quoted_with_colon;
  if (layout_ == Layout::indented) out_ += ' ';
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
}

void Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::unsigned_integer(std::uint64_t value) {
  separate();
  append_unsigned(out_, value);
}

void Writer::signed_integer(std::int64_t value) {
  separate();
  append_signed(out_, value);
}

void Writer::floating(double value) {
  separate();
  // JSON has no notation for NaN or infinity.
  if (std::isfinite(value)) {
    append_double(out_, value);
  } else {
    out_ += "null";
  }
}

void Writer::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      null();
      return;
    case Type::boolean:
      boolean(value.get<bool>());
      return;
    case Type::number_integer:
      signed_integer(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      floating(value.get<double>());
      return;
    case Type::string:
      string(value.get_ref<const std::string&>());
      return;
    case Type::array:
      begin_array();
      // The parameter hides the method's name, hence this->. Recursion goes as deep as the value
      // is nested.
      for (const auto& element : value) this->value(element);
      end_array();
      return;
    case Type::object:
      // nlohmann::json keeps members in a std::map: ascending byte order of the keys.
      begin_object();
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
    case Type::binary:
      begin_array();
      // Bytes become plain numbers from 0 to 255; a binary subtype is not written.
      for (const auto byte : value.get_binary()) unsigned_integer(byte);
      end_array();
      return;
  }
}

}  // namespace zurera::platform::json
