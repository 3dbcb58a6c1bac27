/*
 * Walks a JSON text once by recursive descent, building no value, and can note facts about a chat
 * chunk on the way. The scanning methods share one cursor, p_: a step that succeeds leaves it just
 * past what it read, and a false result ends the whole scan. value() dispatches on the first
 * character, and object() passes each key to member(), which chooses the role of the value below
 * and files what came back in ValueInfo. The decoding functions at the end rely on strings the
 * scanner has already checked.
 */
#include "platform/json/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/core/text.hpp"

namespace zurera {
namespace {

// Where a value stands on the one path that yields facts: the top object, its "choices", the first
// element, that element's "delta". Whatever lies off the path is ignore, and below ignore
// everything stays ignore.
enum class Role : std::uint8_t { ignore, top, choices, first_choice, delta };
enum class Kind : std::uint8_t { string, number, object, array, literal };

// What a scanned value reports to its caller. string is filled only for Kind::string, u64 counts
// only while is_u64 is true, and non_empty is set only by arrays, so an object leaves it false.
struct ValueInfo {
  Kind kind = Kind::literal;
  JsonStringRef string;
  bool is_u64 = false;
  std::uint64_t u64 = 0;
  bool non_empty = false;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hexadecimal digits at p; -1 when they are not.
int read_hex4(const char* p) {
  // There is no bounds check here, so the caller must make sure that four characters can be read.
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Picks the sequence length from the size of cp, puts the top bits in the lead byte and six bits
// in each byte after it: U+20AC becomes E2 82 AC. A surrogate pair must be joined before the call,
// since a lone half would be encoded as it stands.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A floating-point literal that the reader would turn into an infinity is refused.
bool finite_double(const char* begin, const char* end) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc{}) return std::isfinite(value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is either an overflow (refused) or an underflow to zero (accepted):
  // tell them apart by the decimal magnitude of the literal.
  const char* p = begin;
  if (*p == '-') ++p;
  // Places the first non-zero digit: counts the integer digits from there on, or goes down by one
  // for each zero after the point. 123.4 gives 3 and 0.001 gives -2.
  long long magnitude = 0;
  bool seen_non_zero = false;
  while (p < end && is_digit(*p)) {
    if (*p != '0') seen_non_zero = true;
    if (seen_non_zero) ++magnitude;
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      if (seen_non_zero) break;
      if (*p != '0') {
        seen_non_zero = true;
        break;
      }
      --magnitude;
      ++p;
    }
    while (p < end && is_digit(*p)) ++p;
  }
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    while (p < end && is_digit(*p)) {
      // Stops growing once it has reached a billion, so a very long exponent cannot overflow; the
      // largest value possible is 9'999'999'999.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (negative) exponent = -exponent;
  }
  // 1e400 gives 1 + 400 = 401, an overflow; 1e-400 gives 1 - 400 = -399, an underflow.
  return magnitude + exponent <= 0;
}

class Scanner {
 public:
  Scanner(std::string_view text, StreamChunkFacts* facts)
      : p_(text.data()), end_(text.data() + text.size()), facts_(facts) {}

  // A bare scalar or a top-level array is a whole document too; it leaves the facts at their
  // defaults.
  bool document() {
    skip_space();
    ValueInfo info;
    if (!value(facts_ ? Role::top : Role::ignore, 0, info)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // depth is the number of containers already open around the value, so only an object or an array
  // adds one.
  bool value(Role role, std::size_t depth, ValueInfo& info) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        info.kind = Kind::object;
        return object(role, depth + 1);
      case '[':
        info.kind = Kind::array;
        return array(role, depth + 1, info);
      case '"':
        info.kind = Kind::string;
        return string(info.string);
      case 't':
        info.kind = Kind::literal;
        return literal("true");
      case 'f':
        info.kind = Kind::literal;
        return literal("false");
      case 'n':
        info.kind = Kind::literal;
        return literal("null");
      default:
        info.kind = Kind::number;
        return number(info);
    }
  }

  bool literal(std::string_view word) {
    // The length is tested first so that the view cannot reach past end_. A longer word such as
    // nullx fails in the caller, which finds the x where a separator or the end must stand.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool number(ValueInfo& info) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    // A leading zero ends the integer part. In 01 the 1 is left unread, and the caller refuses it.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (integer) {
      if (!negative) {
        // 18446744073709551615 still fits and sets is_u64; one more is out of range, leaves u64 at
        // 0 and goes on to the floating-point check.
        const auto [ptr, ec] = std::from_chars(start, p_, info.u64);
        if (ec == std::errc{}) {
          info.is_u64 = true;
          return true;
        }
      } else {
        // A negative integer is only checked for range. is_u64 stays false, even for -0.
        std::int64_t signed_value = 0;
        if (std::from_chars(start, p_, signed_value).ec == std::errc{}) return true;
      }
      // An integer too large for 64 bits is read as a floating-point number.
    }
    return finite_double(start, p_);
  }

  bool string(JsonStringRef& out) {
    ++p_;  // opening quotation mark
    const char* start = p_;
    out.has_escape = false;
    while (true) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // raw keeps its escapes unresolved and points into the scanned text, so it is valid only
        // as long as that text.
        out.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        out.has_escape = true;
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
  }

  bool escape() {
    ++p_;  // backslash
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    ++p_;
    if (end_ - p_ < 4) return false;
    const int unit = read_hex4(p_);
    if (unit < 0) return false;
    p_ += 4;
    // A low surrogate with no high one before it.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate must be followed by an escaped low surrogate.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    const int low = read_hex4(p_ + 2);
    // Bad digits give -1, which is below 0xDC00 and so is refused by the same test.
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p_ += 6;
    return true;
  }

  // One multi-byte UTF-8 character, well formed after RFC 3629.
  bool utf8_sequence() {
    const std::size_t length =
        platform::core::utf8_char_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (length == 0) return false;
    p_ += length;
    return true;
  }

  bool object(Role role, std::size_t depth) {
    // The outermost container has depth 1, so 128 nested containers pass and the 129th is refused
    // before its contents are read.
    if (depth > kMaxJsonDepth) return false;
    if (role == Role::choices) role = Role::ignore;  // "choices" must be an array
    ++p_;                                            // {
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      // This also refuses a trailing comma: after the comma in {"a":1,} the cursor stands on the
      // brace, not on a key.
      if (p_ == end_ || *p_ != '"') return false;
      JsonStringRef key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!member(role, key, depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool member(Role role, const JsonStringRef& key, std::size_t depth) {
    ValueInfo info;
    if (role == Role::ignore) return value(Role::ignore, depth, info);
    StreamChunkFacts& f = *facts_;
    if (role == Role::top) {
      if (json_string_equals(key, "choices")) {
        f.choices_non_empty = false;
        // Must come before the value is read, because that scan fills these facts. If a second
        // "choices" is an empty array, nothing of the first one remains.
        reset_first_choice();
        if (!value(Role::choices, depth, info)) return false;
        f.choices_non_empty = info.kind == Kind::array && info.non_empty;
        return true;
      }
      if (!value(Role::ignore, depth, info)) return false;
      if (json_string_equals(key, "id")) {
        f.id = info.kind == Kind::string ? JsonSlot::text : JsonSlot::other;
        // info.string is empty for a value that is not a string, so a later "id":null also clears
        // the text of an earlier one.
        f.id_text = info.string;
      } else if (json_string_equals(key, "model")) {
        f.model = info.kind == Kind::string ? JsonSlot::text : JsonSlot::other;
        f.model_text = info.string;
      } else if (json_string_equals(key, "created")) {
        f.created_is_u64 = info.kind == Kind::number && info.is_u64;
        f.created = info.u64;
      }
      return true;
    }
    if (role == Role::first_choice) {
      if (json_string_equals(key, "delta")) {
        reset_delta();
        if (!value(Role::delta, depth, info)) return false;
        // An empty object counts as a delta; null or an array does not.
        f.has_delta = info.kind == Kind::object;
        return true;
      }
      if (!value(Role::ignore, depth, info)) return false;
      if (json_string_equals(key, "finish_reason")) {
        f.finish_reason = info.kind == Kind::string ? JsonSlot::text : JsonSlot::other;
        f.finish_reason_text = info.string;
      }
      return true;
    }
    // Role::delta
    if (!value(Role::ignore, depth, info)) return false;
    if (json_string_equals(key, "tool_calls")) {
      f.delta_tool_calls_non_empty = info.kind == Kind::array && info.non_empty;
    } else if (json_string_equals(key, "content")) {
      f.content = info.kind == Kind::string ? JsonSlot::text : JsonSlot::other;
      f.content_text = info.string;
    }
    return true;
  }

  void reset_delta() {
    facts_->has_delta = false;
    facts_->delta_tool_calls_non_empty = false;
    facts_->content = JsonSlot::absent;
    facts_->content_text = {};
  }

  // Clears the delta too, since it belongs to the choice. choices_non_empty is left to member(),
  // which sets it itself.
  void reset_first_choice() {
    reset_delta();
    facts_->finish_reason = JsonSlot::absent;
    facts_->finish_reason_text = {};
  }

  bool array(Role role, std::size_t depth, ValueInfo& info) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;  // [
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    // Past the check for ] an element must follow or the scan fails, so this can be set before the
    // element is read.
    info.non_empty = true;
    Role element_role = role == Role::choices ? Role::first_choice : Role::ignore;
    while (true) {
      ValueInfo element;
      // Only an object can be the first choice; any other first element leaves the facts empty.
      const Role this_role =
          (element_role == Role::first_choice && p_ < end_ && *p_ == '{') ? element_role : Role::ignore;
      if (!value(this_role, depth, element)) return false;
      // From the second element on nothing may touch the facts, or a later choice would overwrite
      // those of the first.
      element_role = Role::ignore;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  const char* p_;
  const char* end_;
  // Null when only validity is asked for. document() then starts in Role::ignore, and member()
  // returns for that role before it dereferences the pointer.
  StreamChunkFacts* facts_;
};

}  // namespace

// Copies the runs between escapes whole and resolves each escape in turn. It checks neither bounds
// nor digits: raw must come from a successful scan, which has made sure that every backslash is
// followed by a complete escape.
void append_decoded(const JsonStringRef& string, std::string& out) {
  const std::string_view raw = string.raw;
  if (!string.has_escape) {
    out.append(raw);
    return;
  }
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t backslash = raw.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, backslash - i));
    const char code = raw[backslash + 1];
    i = backslash + 2;
    switch (code) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t cp = static_cast<char32_t>(read_hex4(raw.data() + i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<char32_t>(read_hex4(raw.data() + i + 2));
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, out);
        break;
      }
      default:
        out.push_back(code);
        break;  // " \ /
    }
  }
}

bool json_string_equals(const JsonStringRef& string, std::string_view text) {
  if (!string.has_escape) return string.raw == text;
  std::string decoded;
  append_decoded(string, decoded);
  return decoded == text;
}

// With an escape the result points into scratch and goes stale when scratch changes; without one
// scratch is left untouched and the result points into the scanned text.
std::string_view decoded_view(const JsonStringRef& string, std::string& scratch) {
  if (!string.has_escape) return string.raw;
  scratch.clear();
  append_decoded(string, scratch);
  return scratch;
}

bool is_json_text(std::string_view text) {
  return Scanner(text, nullptr).document();
}

bool scan_stream_chunk(std::string_view payload, StreamChunkFacts& facts) {
  // Clears what an earlier chunk left, so one object can serve many calls. The views stored in it
  // point into payload, which must outlive their use.
  facts = StreamChunkFacts{};
  return Scanner(payload, &facts).document();
}

}  // namespace zurera
