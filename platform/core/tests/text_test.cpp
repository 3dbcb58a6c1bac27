// UTF-8 validity, Unicode white-space trimming and excerpts for messages.
#include "platform/core/text.hpp"

#include <gtest/gtest.h>

namespace zurera::platform::core {
namespace {

// Each row trims both ends at once. The rows that keep their input guard against treating
// invisible characters, or bytes that are not UTF-8, as blanks.
TEST(TrimUnicode, TrimsTheWhiteSpaceSetOnly) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view trimmed;
  };
  // In the truncated row the final space goes, but E3 80 stays: those are the first two bytes of
  // U+3000 (E3 80 80), and without the third they are no character.
  const Case cases[] = {
      {"ascii blanks", " \t\r\n\v\f x y \t\n", "x y"},
      {"no-break space U+00A0", "\u00a0x\u00a0", "x"},
      {"ideographic space U+3000", "\u3000x\u3000", "x"},
      {"line separator U+2028", "\u2028x\u2029", "x"},
      {"next line U+0085", "\u0085x\u0085", "x"},
      {"en quad to hair space", "\u2000\u200ax\u2005", "x"},
      {"narrow no-break, math space, ogham", "\u202f\u205f\u1680x", "x"},
      {"BOM U+FEFF is not white space", "\ufeffx\ufeff", "\ufeffx\ufeff"},
      {"zero width space U+200B is not", "\u200bx", "\u200bx"},
      {"mongolian vowel separator U+180E is not", "\u180ex", "\u180ex"},
      {"inner white space stays", " a\u3000b ", "a\u3000b"},
      {"only white space", " \u00a0\u3000\n", ""},
      {"empty", "", ""},
      {"invalid byte is kept", " \xff ", "\xff"},
      {"truncated sequence is kept", "\xe3\x80 ", "\xe3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.input), c.trimmed) << c.name;
  }
  // The same input goes through each one-sided trim, so a function that touched the wrong end
  // would show.
  EXPECT_EQ(trim_unicode_start("\u3000a \u00a0"), "a \u00a0");
  EXPECT_EQ(trim_unicode_end("\u3000a \u00a0"), "\u3000a");
  EXPECT_TRUE(is_blank(" \u2028\t"));
  EXPECT_FALSE(is_blank(" \ufeff"));
}

TEST(Utf8, ValidityFollowsTheStandard) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  // One character each of two, three and four bytes, then the highest code point there is.
  EXPECT_TRUE(is_valid_utf8("\u00e9\u3000\U0001f600\U0010ffff"));
  // The entries fail at different steps of the decoder. C0 is refused as a lead byte, while E0 80
  // AF has the right shape and fails only because its value, 0x2F, would fit in one byte.
  for (std::string_view bad : {std::string_view("\xff"), std::string_view("\xc0\xaf"),  // overlong '/'
                               std::string_view("\xe0\x80\xaf"),                        // overlong
                               std::string_view("\xed\xa0\x80"),                        // surrogate U+D800
                               std::string_view("\xf4\x90\x80\x80"),                    // above U+10FFFF
                               std::string_view("\xe3\x80"),                            // truncated
                               std::string_view("a\x80"),                               // stray continuation
                               std::string_view("\xc3\x28")}) {                         // bad continuation
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  }
}

TEST(Utf8, LossyKeepsValidTextAndReplacesBadBytes) {
  EXPECT_EQ(lossy_utf8("caf\u00e9 \U0001f600"), "caf\u00e9 \U0001f600");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\ufffdb");
  EXPECT_EQ(lossy_utf8("\xc3\x28"), "\ufffd(");  // bad continuation: the lead only
  // The explicit length keeps the NUL in the view; a plain literal would end there and give empty
  // text.
  EXPECT_EQ(lossy_utf8(std::string_view("\0x", 2)), std::string_view("\0x", 2));
}

TEST(Utf8, QuotedExcerptIsShortAndHasNoControlCharacters) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::string excerpt;
  };
  // The NUL row gives its length, 8, for the same reason. In the cut row four characters take
  // eight bytes, and a limit of 3 keeps six bytes and adds the ellipsis, so the limit is not a
  // byte count.
  const Case cases[] = {
      {"plain text stays", "llama3.1:8b caf\u00e9", 200, "llama3.1:8b caf\u00e9"},
      {"line breaks and tabs escaped", "a\nb\r\tc", 200, "a\\nb\\r\\tc"},
      {"NUL, ESC and DEL escaped", std::string("a\0b\x1b[2J\x7f", 8), 200, "a\\x00b\\x1B[2J\\x7F"},
      {"C1 control escaped", "x\u0085y", 200, "x\\u0085y"},
      {"bad bytes replaced", "a\xff", 200, "a\ufffd"},
      {"cut at the limit, counted in characters", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},
      {"exactly the limit is not cut", "abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_excerpt(c.input, c.limit), c.excerpt) << c.name;
  // 200 one-byte characters and the three bytes of the ellipsis make 203, however long the input.
  EXPECT_EQ(quoted_excerpt(std::string(2'000'000, 'm')).size(), kExcerptLimit + 3);
}

}  // namespace
}  // namespace zurera::platform::core
