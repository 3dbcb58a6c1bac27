// The writer's string escapes, number forms, free values and layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/json.hpp"

namespace json = zurera::platform::json;

namespace {

// Pins down the exact bytes the JSON writer produces for strings, doubles and nlohmann values.
// Most checks go through json::write, while this helper drives a Writer directly, which appends to
// the string it was given. Where a value survives writing, several tests also read it back, so
// reader and writer must agree.
std::string write_double(double value) {
  std::string out;
  json::Writer writer(out);
  writer.floating(value);
  return out;
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json::write(std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80")),
            "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\xf0\x9f\x98\x80\"");
  // No byte of a written text is a control character.
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  // The cast matters where char is signed: a byte from 0x80 up would otherwise compare as negative
  // and fail.
  for (const char c : json::write(all)) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TEST(Writer, EverySpecialByteIsFoundAtEveryOffset) {
  // The writer scans eight bytes at a time: put each kind of byte at each place.
  const struct {
    std::string in;
    std::string out;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"},           {"\x01", "\\u0001"},      {"\x1f", "\\u001f"},
                  {"\n", "\\n"},  {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}, {"\x7f", "\x7f"}};
  for (const auto& special : specials) {
    // Offsets 0 to 20 put the special byte at every position within an eight-byte block at least
    // twice, and 20 puts it after all the plain text.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string plain(20, 'a');
      const std::string in = plain.substr(0, at) + special.in + plain.substr(at);
      const std::string out = "\"" + plain.substr(0, at) + special.out + plain.substr(at) + "\"";
      EXPECT_EQ(json::write(in), out) << at;
      // The invalid byte is written as U+FFFD, so reading the output cannot give the original
      // string back.
      if (special.in != "\xff") {
        EXPECT_EQ(json::read<std::string>(out).value(), in) << at;
      }
    }
  }
}

TEST(Writer, InvalidUtf8BecomesReplacementCharacters) {
  // The number of replacements is part of the contract: a valid but unfinished prefix such as e2
  // 82 collapses into one, while in ed a0 80 no byte can continue the one before, so each gets its
  // own.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},                              // cut short: one replacement
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // an encoded surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xf0\x9f\x98", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.in), c.out);
}

TEST(Writer, DoublesUseTheShortestRoundTripForm) {
  // The table brackets the switch between plain and exponent form: 1e15 is still written out but
  // 1e16 is not, and 1e-5 is but 1e-6 is not. Whole numbers in plain form keep a trailing .0.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-3.5, "-3.5"},
      {48.8566, "48.8566"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_double(c.value), c.text);
    // NaN and the infinities are written as null, which leaves no number to compare.
    if (std::isfinite(c.value)) {
      // The comparison is exact, with no tolerance. It treats -0.0 and 0.0 as equal, so only the
      // text check above covers the sign of zero.
      EXPECT_EQ(json::read<double>(write_double(c.value)).value(), c.value);
    }
  }
}

TEST(Writer, FreeValuesHaveSortedKeysAtEveryDepth) {
  // Keys sort by byte value, not alphabetically: A (0x41), then _ (0x5f), then a (0x61).
  const auto value = nlohmann::json::parse(R"({"b":1,"a":{"d":2,"c":3},"A":[{"z":null,"y":-1}],"_":1.5})");
  EXPECT_EQ(json::write(value), R"({"A":[{"y":-1,"z":null}],"_":1.5,"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(json::write(nlohmann::json(2.0)), "2.0");
  EXPECT_EQ(json::write(nlohmann::json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(json::write(nlohmann::json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(json::write(nlohmann::json("bad \xff")), "\"bad \xef\xbf\xbd\"");
}

TEST(Writer, IndentedLayoutPutsOneMemberPerLine) {
  const auto value = nlohmann::json::parse(R"({"b":[1,{"x":[]}],"a":{},"c":[]})");
  // Each level adds two spaces, empty objects and arrays stay closed on one line, and no newline
  // follows the last brace.
  EXPECT_EQ(json::write(value, json::Layout::indented),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": []\n"
            "    }\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
}

}  // namespace
