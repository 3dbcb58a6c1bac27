/*
 * Matches a JSON value against a fixed list of words and returns the index of the match, or -1
 * once an error has been set on the reader. A string is looked up directly; an object must have
 * the word as its only key and null as its value. Both forms share one lookup, so an unknown word
 * gives the same message either way.
 */
#include "platform/json/words.hpp"

namespace zurera::platform::json::detail {

std::string one_of(const std::vector<std::string>& names) {
  std::string out;
  if (names.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

namespace {

int find_word(Reader& r, const std::vector<std::string>& words, std::string_view expected) {
  std::string_view word;
  if (!r.read_string_view(word, "variant identifier")) return -1;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The first match wins if a word is listed twice.
    if (words[i] == word) return static_cast<int>(i);
  }
  std::string message = "unknown variant `";
  message += word;
  message += "`, expected ";
  message += expected;
  r.fail(std::move(message));
  return -1;
}

// {"word": null}: a unit variant in object form.
int read_object_form(Reader& r, const std::vector<std::string>& words, std::string_view expected) {
  if (r.mode() == Mode::held) {
    // A held map must have exactly one member, whatever it holds.
    Reader probe = r;
    std::size_t members = 0;
    std::string_view key;
    bool well_formed = probe.begin_object();
    // A negative result from next_key also enters the body, where it clears well_formed and ends
    // the loop.
    for (int more; well_formed && (more = probe.next_key(key)) != 0; ++members) {
      well_formed = more > 0 && probe.colon() && probe.skip_value();
    }
    // A map that fails to scan is not reported here; the real read below meets it again.
    if (well_formed && members != 1) {
      r.fail_invalid_value("map", "map with a single key");
      return -1;
    }
  }
  if (!r.begin_object()) return -1;
  // An empty object stops here too, since its next character is the closing brace.
  if (r.peek() != '"') {
    r.fail_invalid_type("variant identifier");
    return -1;
  }
  const int index = find_word(r, words, expected);
  if (index < 0 || !r.colon()) return -1;
  const int null = r.try_null();
  if (null < 0) return -1;
  if (null == 0) {
    r.fail_invalid_type("unit");
    return -1;
  }
  return r.end_object() ? index : -1;
}

}  // namespace

int read_word(Reader& r, const std::vector<std::string>& words, std::string_view expected) {
  const int c = r.peek();
  if (c == '"') return find_word(r, words, expected);
  if (c == '{') return read_object_form(r, words, expected);
  if (r.mode() == Mode::held) {
    r.fail_invalid_type("string or map");
  } else {
    r.fail_not_a_value();
  }
  return -1;
}

}  // namespace zurera::platform::json::detail
