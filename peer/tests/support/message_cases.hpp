// Table-driven checks shared by the message family tests.
//
// Each case is one received text and what reading it must give:
//   "="         reads, and writing the message gives back the input byte for byte
//   "=TEXT"     reads, and writing the message gives TEXT
//   "!TEXT"     fails with exactly TEXT (an error met while building the variant)
//   "@TEXT"     fails with TEXT followed by " at line L column C" (an error met while
//               the text itself is read)
// In TEXT one "*" stands for any run of characters (for the digits of a double,
// or the wording of a syntax error that the system leaves to the JSON reader).
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <span>
#include <string>
#include <string_view>

namespace zurera::test {

struct MessageCase {
  std::string input;
  std::string expect;
};

inline bool matches_pattern(std::string_view text, std::string_view pattern) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  const auto head = pattern.substr(0, star);
  const auto tail = pattern.substr(star + 1);
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

inline bool has_position_suffix(std::string_view error, std::string_view pattern) {
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(error.begin(), error.end(), m, suffix)) return false;
  return matches_pattern(error.substr(0, static_cast<std::size_t>(m.position(0))), pattern);
}

// Read(std::string_view) -> Result<M>; Write(const M&) -> std::string.
template <class Read, class Write>
void check_message_cases(std::span<const MessageCase> cases, Read read, Write write) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("input: ") + std::string(c.input));
    auto got = read(c.input);
    const char kind = c.expect.empty() ? '?' : c.expect.front();
    const std::string_view want = std::string_view(c.expect).substr(1);
    if (kind == '=') {
      ASSERT_TRUE(got.has_value()) << got.error();
      const std::string written = write(*got);
      EXPECT_EQ(written, want.empty() ? std::string_view(c.input) : want);
      // What we write must read back to the same message and the same text.
      auto again = read(written);
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(*again, *got);
      EXPECT_EQ(write(*again), written);
    } else if (kind == '!') {
      ASSERT_FALSE(got.has_value()) << "read unexpectedly";
      EXPECT_TRUE(matches_pattern(got.error(), want)) << "error: " << got.error() << "\nwant:  " << want;
    } else if (kind == '@') {
      ASSERT_FALSE(got.has_value()) << "read unexpectedly";
      EXPECT_TRUE(has_position_suffix(got.error(), want))
          << "error: " << got.error() << "\nwant:  " << want << " at line L column C";
    } else {
      ADD_FAILURE() << "bad case expectation: " << c.expect;
    }
  }
}

}  // namespace zurera::test
