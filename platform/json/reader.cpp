/*
 * Walks a JSON text with one forward cursor, pos_, and hands out scalars, keys and container steps
 * as the caller asks for them. The public reads peek at the next byte, then either pass it to a
 * scan function or report a type mismatch. Containers are driven by a begin call followed by
 * repeated next_key or next_element calls, while depth_ and first_ track the nesting. Failures
 * meet in error_here, which stores one error and returns false so that callers can return its
 * result directly. Strings with escapes are decoded into the shared scratch_ buffer, so such a
 * view lasts only until the next escaped string is read.
 */
#include "platform/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json/detail/plain_ascii.hpp"
#include "platform/json/detail/utf8.hpp"
#include "platform/json/number_text.hpp"

namespace zurera::platform::json {

namespace {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four bytes. The lead byte carries the length marker and the top
// bits, and each following byte carries six more: U+00E9 becomes C3 A9. Surrogates are not checked
// here; scan_escape rejects or combines them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kEofValue = "EOF while parsing a value";

}  // namespace

std::string ReadError::text() const {
  // Errors raised in held mode have no position, so their text is the bare message.
  if (!position) return message;
  std::string out = message;
  out += " at line ";
  append_unsigned(out, position->line);
  out += " column ";
  append_unsigned(out, position->column);
  return out;
}

std::string ReadError::path_text() const {
  std::string out;
  for (const auto& segment : path) {
    // Segments starting with '[' attach without a dot, so "a", "[0]", "b" reads "a[0].b". The
    // order must already be outermost first, which take_error sets up.
    if (!out.empty() && segment.front() != '[') out += '.';
    out += segment;
  }
  return out;
}

std::string Number::describe() const {
  std::string out;
  switch (kind) {
    case Kind::unsigned_integer:
      out = "integer `";
      append_unsigned(out, u);
      break;
    case Kind::signed_integer:
      out = "integer `";
      append_signed(out, i);
      break;
    case Kind::floating:
      out = "floating point `";
      append_double(out, f);
      break;
  }
  out += '`';
  return out;
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    switch (c) {
      case '"':
        out += "\\\"";
        ++p;
        continue;
      case '\\':
        out += "\\\\";
        ++p;
        continue;
      case '\n':
        out += "\\n";
        ++p;
        continue;
      case '\r':
        out += "\\r";
        ++p;
        continue;
      case '\t':
        out += "\\t";
        ++p;
        continue;
      case '\0':
        out += "\\0";
        ++p;
        continue;
      default:
        break;
    }
    // 0x110000 lies one past the last Unicode code point, so it serves as the mark for "not a
    // control character, copy the bytes as they are".
    std::uint32_t control = 0x110000;
    int length = 1;
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) {
      control = p[1];  // C1 control characters U+0080..U+009F
      length = 2;
    } else if (c >= 0x80) {
      // The result is negative for a malformed sequence, and its absolute value is the number of
      // bytes to step over. Those bytes are copied unchanged.
      const int n = detail::utf8_sequence(p, end);
      length = n > 0 ? n : -n;
    }
    if (control != 0x110000) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (control >= 0x10) out += kHex[control >> 4];
      out += kHex[control & 0xF];
      out += '}';
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    }
    p += length;
  }
  out += '"';
  return out;
}

// ---- errors ----

bool Reader::error_here(ErrorKind kind, std::string message) {
  // The first error wins. A later failure reported while callers unwind must not replace the
  // message or position of the original one.
  if (failed_) return false;
  failed_ = true;
  error_.kind = kind;
  error_.message = std::move(message);
  if (mode_ == Mode::text) {
    const std::size_t offset = std::min(pos_, text_.size());
    const std::size_t last_newline = offset == 0 ? std::string_view::npos : text_.rfind('\n', offset - 1);
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto lines = static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + line_start, '\n'));
    error_.position = Position{lines + 1, offset - line_start};
  }
  return false;
}

// Steps over the offending byte first, so that the reported column includes it. At the end of the
// text there is nothing to step over and pos_ stays put.
bool Reader::error_peek(ErrorKind kind, std::string message) {
  if (pos_ < text_.size()) ++pos_;
  return error_here(kind, std::move(message));
}

bool Reader::fail(std::string message) {
  return error_here(ErrorKind::data, std::move(message));
}

bool Reader::fail_not_a_value() {
  if (peek() == kEnd) return error_peek(ErrorKind::eof, std::string(kEofValue));
  return error_peek(ErrorKind::syntax, "expected value");
}

bool Reader::fail_after_key(std::string message) {
  skip_space();
  return error_here(ErrorKind::data, std::move(message));
}

bool Reader::fail_invalid_type(const std::string& found, std::string_view expected) {
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail(std::move(message));
}

bool Reader::fail_invalid_value(const std::string& found, std::string_view expected) {
  std::string message = "invalid value: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail(std::move(message));
}

// Reads the value that is in the way in order to name it. If that value is itself malformed, the
// syntax error found while scanning it is the one kept, and no type error is raised.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  if (!describe_next(found)) return false;
  return fail_invalid_type(found, expected);
}

// add_path appends segments while the error travels outwards, so the innermost comes first and the
// list is reversed here. The stored error is moved out, which is why a second call would not
// return it again.
ReadError Reader::take_error() {
  std::reverse(error_.path.begin(), error_.path.end());
  return std::move(error_);
}

// Expects c to be the result of peek(), so pos_ is already on the first byte of the value. For a
// string, out.text may view scratch_ and must be used or copied before another string is read.
bool Reader::scan_scalar(int c, Scalar& out) {
  switch (c) {
    case kEnd:
      return error_peek(ErrorKind::eof, std::string(kEofValue));
    case 'n':
      ++pos_;
      out.kind = Scalar::Kind::null;
      return scan_literal("ull");
    case 't':
      ++pos_;
      out.kind = Scalar::Kind::boolean;
      out.boolean = true;
      return scan_literal("rue");
    case 'f':
      ++pos_;
      out.kind = Scalar::Kind::boolean;
      out.boolean = false;
      return scan_literal("alse");
    case '"':
      out.kind = Scalar::Kind::string;
      return scan_string(out.text, scratch_);
    default:
      if (c == '-' || is_digit(c)) {
        out.kind = Scalar::Kind::number;
        return scan_number(out.number);
      }
      return error_peek(ErrorKind::syntax, "expected value");
  }
}

bool Reader::describe_next(std::string& found) {
  const int c = peek();
  // An array or object is only named, not read: pos_ stays on its opening bracket and its contents
  // go unchecked. Scalars, by contrast, are consumed.
  if (c == '[' || c == '{') {
    found = c == '[' ? "sequence" : "map";
    return true;
  }
  Scalar scalar;
  if (!scan_scalar(c, scalar)) return false;
  switch (scalar.kind) {
    case Scalar::Kind::null:
      found = "null";
      break;
    case Scalar::Kind::boolean:
      found = scalar.boolean ? "boolean `true`" : "boolean `false`";
      break;
    case Scalar::Kind::number:
      found = scalar.number.describe();
      break;
    case Scalar::Kind::string:
      found = describe_string(scalar.text);
      break;
  }
  return true;
}

// ---- scalars ----

bool Reader::scan_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return error_here(ErrorKind::eof, std::string(kEofValue));
    if (text_[pos_++] != expected) return error_here(ErrorKind::syntax, "expected ident");
  }
  return true;
}

bool Reader::scan_hex4(std::uint32_t& out) {
  if (pos_ + 4 > text_.size()) {
    // With fewer than four bytes left, the cursor moves to the end so that the error position is
    // the end of the text, even if one of the remaining bytes is no hex digit.
    pos_ = text_.size();
    return error_here(ErrorKind::eof, "EOF while parsing a string");
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (v < 0) return error_here(ErrorKind::syntax, "invalid escape");
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

// Entered with pos_ just past the backslash; on success pos_ is just past the whole escape,
// including the second half of a surrogate pair.
bool Reader::scan_escape(std::string& decoded) {
  if (at_end()) return error_here(ErrorKind::eof, "EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      decoded += '"';
      return true;
    case '\\':
      decoded += '\\';
      return true;
    case '/':
      decoded += '/';
      return true;
    case 'b':
      decoded += '\b';
      return true;
    case 'f':
      decoded += '\f';
      return true;
    case 'n':
      decoded += '\n';
      return true;
    case 'r':
      decoded += '\r';
      return true;
    case 't':
      decoded += '\t';
      return true;
    case 'u':
      break;
    default:
      return error_here(ErrorKind::syntax, "invalid escape");
  }
  std::uint32_t unit = 0;
  if (!scan_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF)
    return error_here(ErrorKind::syntax, "lone leading surrogate in hex escape");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return error_here(ErrorKind::eof, "EOF while parsing a string");
      if (text_[pos_++] != expected) return error_here(ErrorKind::syntax, "unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!scan_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF)
      return error_here(ErrorKind::syntax, "lone leading surrogate in hex escape");
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(decoded, unit);
  return true;
}

// Scans with the local pointer p and writes pos_ back only where it is needed: before an escape,
// before an error and at the closing quote. Strings without escapes are returned as a view of the
// text, with nothing copied.
bool Reader::scan_string(std::string_view& out, std::string& decoded) {
  const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = base + text_.size();
  const auto* start = base + pos_ + 1;  // after the opening quote
  const auto* p = start;
  bool escaped = false;
  bool bad_utf8 = false;
  for (;;) {
    // Plain ASCII runs, the common case.
    const auto* run = p;
    p = detail::skip_plain_ascii(p, end);
    // Once an escape has been seen the result comes from decoded, so each plain run has to be
    // copied there too.
    if (escaped && p != run)
      decoded.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) {
      pos_ = text_.size();
      return error_here(ErrorKind::eof, "EOF while parsing a string");
    }
    const unsigned char c = *p;
    if (c == '"') break;
    if (c == '\\') {
      if (!escaped) {
        // At the first escape the text read so far is copied. Using assign also discards whatever
        // an earlier string left in the buffer.
        decoded.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        escaped = true;
      }
      // scan_escape works on pos_, so the cursor is synchronised before the call and p is taken
      // back from it afterwards.
      pos_ = static_cast<std::size_t>(p - base) + 1;
      if (!scan_escape(decoded)) return false;
      p = base + pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = static_cast<std::size_t>(p - base) + 1;
      return error_here(ErrorKind::syntax,
                        "control character (\\u0000-\\u001F) found while parsing a string");
    }
    int n = detail::utf8_sequence(p, end);
    if (n < 0) {
      // Malformed UTF-8 is only noted here and reported after the closing quote. A missing quote,
      // a control character or a bad escape later in the string therefore takes precedence.
      bad_utf8 = true;
      n = -n;
    }
    if (escaped) decoded.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
  }
  pos_ = static_cast<std::size_t>(p - base) + 1;
  if (bad_utf8) return error_here(ErrorKind::syntax, "invalid unicode code point");
  out = escaped ? std::string_view(decoded)
                : std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  return true;
}

bool Reader::scan_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return error_here(ErrorKind::syntax, "invalid number");
  const int first = static_cast<unsigned char>(text_[pos_++]);
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone, so "012" fails at the '1', while "0", "0.5" and "0e3" go
    // on.
    if (is_digit(byte_at(pos_))) return error_peek(ErrorKind::syntax, "invalid number");
  } else if (is_digit(first)) {
    mantissa = static_cast<std::uint64_t>(first - '0');
    while (is_digit(byte_at(pos_))) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_++] - '0');
      // Tests whether mantissa * 10 + digit still fits before computing it. 18446744073709551615
      // just fits; with a final 6 the limit becomes 1844674407370955160, the check trips and the
      // number is read as a double. The loop goes on after that so that pos_ still reaches the end
      // of the digits.
      if (overflow || mantissa > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else {
        mantissa = mantissa * 10 + digit;
      }
    }
  } else {
    return error_here(ErrorKind::syntax, "invalid number");
  }
  bool floating = overflow;
  auto need_digit = [this]() {
    // Requires at least one digit after '.' or after the exponent mark and its sign, so "1." and
    // "1e+" are errors. It does not consume the digit; the loops after it do.
    if (is_digit(byte_at(pos_))) return true;
    if (at_end()) return error_peek(ErrorKind::eof, std::string(kEofValue));
    return error_peek(ErrorKind::syntax, "invalid number");
  };
  if (byte_at(pos_) == '.') {
    ++pos_;
    if (!need_digit()) return false;
    while (is_digit(byte_at(pos_))) ++pos_;
    floating = true;
  }
  if (byte_at(pos_) == 'e' || byte_at(pos_) == 'E') {
    ++pos_;
    if (byte_at(pos_) == '+' || byte_at(pos_) == '-') ++pos_;
    if (!need_digit()) return false;
    while (is_digit(byte_at(pos_))) ++pos_;
    floating = true;
  }
  if (!floating) {
    if (!negative) {
      out.kind = Number::Kind::unsigned_integer;
      out.u = mantissa;
      return true;
    }
    // The magnitude 2^63 is valid only for the minimum of the signed range, and it cannot be
    // negated as a signed value, hence the separate case below.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (mantissa != 0 && mantissa <= kMinMagnitude) {
      out.kind = Number::Kind::signed_integer;
      out.i = mantissa == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(mantissa);
      return true;
    }
    // "-0" and negatives beyond the signed range are doubles.
  }
  const char* first_char = text_.data() + start;
  const char* last_char = text_.data() + pos_;
  double value = 0;
  const auto result = std::from_chars(first_char, last_char, value);
  // std::from_chars reports overflow and underflow with the same code and leaves value untouched,
  // so the digits are examined to tell them apart. 1e400 has one integer digit and its first
  // significant digit at index 0, giving magnitude 401, an error; 1e-400 gives -399 and becomes
  // zero with the sign kept.
  if (result.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: find the decimal magnitude of the first significant digit.
    long long magnitude = 0;  // value is about 10^(magnitude - 1)
    long long integer_digits = 0;
    long long first_significant = -1;
    long long index = 0;
    const char* p = first_char + (negative ? 1 : 0);
    for (; p < last_char && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        integer_digits = index;
        continue;
      }
      if (first_significant < 0 && *p != '0') first_significant = index;
      ++index;
    }
    // At least one digit precedes any '.', so a count of zero here means there was no '.', and all
    // the digits are integer digits.
    if (integer_digits == 0 && std::find(first_char, p, '.') == p) integer_digits = index;
    long long exponent = 0;
    if (p < last_char) {
      ++p;
      const bool exponent_negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // The cap keeps a very long exponent from overflowing the accumulator; it is already far
      // outside what a double can hold.
      for (; p < last_char; ++p) exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000);
      if (exponent_negative) exponent = -exponent;
    }
    magnitude = integer_digits - first_significant + exponent;
    if (first_significant >= 0 && magnitude > 0) return error_here(ErrorKind::syntax, "number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (std::isinf(value)) {
    return error_here(ErrorKind::syntax, "number out of range");
  }
  out.kind = Number::Kind::floating;
  out.f = value;
  return true;
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (peek() != '"') return fail_invalid_type(expected);
  std::string_view view;
  if (!scan_string(view, scratch_)) return false;
  // Copies out of the view, so unlike read_string_view the result survives later reads.
  out.assign(view.data(), view.size());
  return true;
}

bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() != '"') return fail_invalid_type(expected);
  return scan_string(out, scratch_);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  const int c = peek();
  if (c == 't') {
    ++pos_;
    out = true;
    return scan_literal("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return scan_literal("alse");
  }
  return fail_invalid_type(expected);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  const int c = peek();
  if (c == '-' || is_digit(c)) return scan_number(out);
  return fail_invalid_type(expected);
}

// Nothing but white space is consumed when the result is 0, so the caller can go on to read the
// value as another type.
int Reader::try_null() {
  if (peek() != 'n') return 0;
  ++pos_;
  return scan_literal("ull") ? 1 : -1;
}

// ---- containers ----

bool Reader::enter() {
  // Checked before depth_ grows, so level 127 opens and level 128 fails. This limit also bounds
  // the recursion of skip_value and read_value_at.
  if (depth_ >= kMaxDepth) return error_peek(ErrorKind::syntax, "recursion limit exceeded");
  ++depth_;
  ++pos_;
  first_ = true;
  return true;
}

bool Reader::begin_object() {
  return enter();
}
bool Reader::begin_array() {
  return enter();
}

void Reader::close_container() {
  ++pos_;
  --depth_;
  // The container that just ended was itself a member or element of its parent, so the parent must
  // now expect a comma or its own closer. This is why a single flag is enough for all nesting
  // levels.
  first_ = false;
}

int Reader::next_in_container(char closer, const char* eof_message, const char* separator_message) {
  skip_space();
  if (at_end()) {
    error_peek(ErrorKind::eof, eof_message);
    return -1;
  }
  if (text_[pos_] == closer) {
    close_container();
    return 0;
  }
  // Before the first item no comma is due. In "[,1]" this step succeeds, and the value read that
  // follows reports the stray comma.
  if (first_) {
    first_ = false;
    return 1;
  }
  if (text_[pos_] != ',') {
    error_peek(ErrorKind::syntax, separator_message);
    return -1;
  }
  ++pos_;
  skip_space();
  if (at_end()) {
    error_peek(ErrorKind::eof, std::string(kEofValue));
    return -1;
  }
  // A closer is accepted before the first item or after a complete one, but not after a comma:
  // "[]" and "[1]" end normally, while "[1,]" stops here.
  if (text_[pos_] == closer) {
    error_peek(ErrorKind::syntax, "trailing comma");
    return -1;
  }
  return 1;
}

int Reader::next_key(std::string_view& key) {
  const int more = next_in_container('}', "EOF while parsing an object", "expected `,` or `}`");
  if (more <= 0) return more;
  if (text_[pos_] != '"') {
    error_peek(ErrorKind::syntax, "key must be a string");
    return -1;
  }
  // The key may view scratch_, so a caller that needs it after reading the value must copy it
  // first.
  return scan_string(key, scratch_) ? 1 : -1;
}

bool Reader::colon() {
  skip_space();
  if (at_end()) return error_peek(ErrorKind::eof, "EOF while parsing an object");
  if (text_[pos_] != ':') return error_peek(ErrorKind::syntax, "expected `:`");
  ++pos_;
  return true;
}

bool Reader::end_object() {
  skip_space();
  if (at_end()) return error_here(ErrorKind::eof, "EOF while parsing an object");
  // A comma counts as an error here as well, because a second member is not allowed. error_here
  // leaves the cursor on the byte, so the column does not include it.
  if (text_[pos_] != '}') return error_here(ErrorKind::syntax, "expected value");
  close_container();
  return true;
}

int Reader::next_element() {
  return next_in_container(']', "EOF while parsing a list", "expected `,` or `]`");
}

// Must be called after the wanted elements were read but before the closing bracket. In text mode
// it stops at the first surplus element without reading it.
bool Reader::end_array(std::size_t wanted) {
  if (mode_ == Mode::text) {
    skip_space();
    if (at_end()) return error_peek(ErrorKind::eof, "EOF while parsing a list");
    const char c = text_[pos_];
    if (c == ']') {
      close_container();
      return true;
    }
    if (c != ',') return error_peek(ErrorKind::syntax, "expected `,` or `]`");
    ++pos_;
    skip_space();
    if (!at_end() && text_[pos_] == ']') return error_peek(ErrorKind::syntax, "trailing comma");
    return error_peek(ErrorKind::syntax, "trailing characters");
  }
  // In held mode the surplus elements are read and counted up to the closing bracket, so "[1,2,3]"
  // with wanted 2 reports "invalid length 3, expected 2 elements in sequence". A malformed surplus
  // element fails with its own error instead.
  std::size_t count = wanted;
  for (;;) {
    const int more = next_element();
    if (more < 0) return false;
    if (more == 0) break;
    ++count;
    if (!skip_value()) return false;
  }
  if (count == wanted) return true;
  std::string message = "invalid length ";
  append_unsigned(message, count);
  message += ", expected ";
  append_unsigned(message, wanted);
  message += wanted == 1 ? " element in sequence" : " elements in sequence";
  return fail(std::move(message));
}

// Reads through the container with the same steps as a normal read, so separators, keys, nesting
// and strings are checked although nothing is kept.
bool Reader::skip_container() {
  if (text_[pos_] == '{') {
    if (!begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more <= 0) return more == 0;
      if (!colon() || !skip_value()) return false;
    }
  }
  if (!begin_array()) return false;
  for (;;) {
    const int more = next_element();
    if (more <= 0) return more == 0;
    if (!skip_value()) return false;
  }
}

bool Reader::skip_value() {
  const int c = peek();
  if (c == '[' || c == '{') return skip_container();
  Scalar ignored;
  return scan_scalar(c, ignored);
}

bool Reader::read_value(nlohmann::json& out) {
  return read_value_at(out);
}

bool Reader::read_value_at(nlohmann::json& out) {
  const int c = peek();
  if (c == '[') {
    if (!begin_array()) return false;
    // The array must be in place before get_ref, which throws when the stored type differs from
    // the requested one. The object branch follows the same order.
    out = nlohmann::json::array();
    auto& elements = out.get_ref<nlohmann::json::array_t&>();
    for (;;) {
      const int more = next_element();
      if (more <= 0) return more == 0;
      // The new element is filled in place through its reference, which stays valid because the
      // nested call never adds to this array. After a failure, out is left holding what was read
      // so far.
      if (!read_value_at(elements.emplace_back())) return false;
    }
  }
  if (c == '{') {
    if (!begin_object()) return false;
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more <= 0) return more == 0;
      // The key is copied into the map before the value is read, since reading the value may
      // overwrite scratch_. A repeated key finds its existing slot and overwrites it, so
      // {"a":1,"a":2} yields 2.
      auto& slot = members[std::string(key)];
      if (!colon() || !read_value_at(slot)) return false;
    }
  }
  Scalar scalar;
  if (!scan_scalar(c, scalar)) return false;
  switch (scalar.kind) {
    case Scalar::Kind::null:
      out = nullptr;
      break;
    case Scalar::Kind::boolean:
      out = scalar.boolean;
      break;
    case Scalar::Kind::string:
      out = std::string(scalar.text);
      break;
    case Scalar::Kind::number:
      // The number kind is carried over into the JSON value, so 5 is stored as unsigned, -5 as
      // signed and 5.0 as floating point.
      switch (scalar.number.kind) {
        case Number::Kind::unsigned_integer:
          out = scalar.number.u;
          break;
        case Number::Kind::signed_integer:
          out = scalar.number.i;
          break;
        case Number::Kind::floating:
          out = scalar.number.f;
          break;
      }
      break;
  }
  return true;
}

// Call it once the outermost value has been read; the value readers stop right after their value
// and do not look at what follows.
bool Reader::finish() {
  skip_space();
  if (!at_end()) return error_peek(ErrorKind::syntax, "trailing characters");
  return true;
}

}  // namespace zurera::platform::json
