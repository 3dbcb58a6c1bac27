// ASCII and Unicode case mapping.
#include "platform/core/case_mapping.hpp"

#include <gtest/gtest.h>

namespace zurera::platform::core {
namespace {

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("LlamaCPP-\u00c9\u212a 1"), "llamacpp-\u00c9\u212a 1");
  EXPECT_EQ(ascii_upper("q4_k_m \u00e9"), "Q4_K_M \u00e9");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-type"));
  EXPECT_FALSE(equals_ignore_ascii_case("\u00c9", "\u00e9"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
}

TEST(UnicodeCase, FullMappings) {
  struct Case {
    std::string_view input;
    std::string_view lower;
    std::string_view upper;
  };
  const Case cases[] = {
      {"Ollama", "ollama", "OLLAMA"},
      {"\u00c9T\u00c9", "\u00e9t\u00e9", "\u00c9T\u00c9"},
      {"Stra\u00dfe", "stra\u00dfe", "STRASSE"},         // ß upper-cases to two letters
      {"\u0130", "i\u0307", "\u0130"},                   // İ lower-cases to i + combining dot
      {"\u212a", "k", "\u212a"},                         // Kelvin sign lower-cases to ASCII k
      {"\u0131ntel", "\u0131ntel", "INTEL"},             // dotless ı upper-cases to I
      {"\ufb01", "\ufb01", "FI"},                        // ligature
      {"\u0391\u03a3", "\u03b1\u03c3", "\u0391\u03a3"},  // no final-sigma rule
      {"\u0410\u0431\u0432", "\u0430\u0431\u0432", "\u0410\u0411\u0412"},
      {"\U00010400", "\U00010428", "\U00010400"},                          // Deseret, outside the BMP
      {"\u01c5", "\u01c6", "\u01c4"},                                      // title-case digraph
      {"\u0100\u0101\u0102", "\u0101\u0101\u0103", "\u0100\u0100\u0102"},  // alternating pairs
      {"a\xff"
       "B",
       "a\xff"
       "b",
       "A\xff"
       "B"},  // invalid byte passes through
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.input), c.lower) << testing::PrintToString(c.input);
    EXPECT_EQ(unicode_upper(c.input), c.upper) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace zurera::platform::core
