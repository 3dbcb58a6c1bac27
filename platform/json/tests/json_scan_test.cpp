// The validating JSON scanner, the JSON value helpers and the UTF-8 helpers.
#include "platform/json/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/text.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {
namespace {

// Texts the reader accepts, then texts it refuses.
const std::vector<std::string> kReaderTexts = {
    "{}",
    " [ ] ",
    "0",
    "-0",
    "1.5e3",
    "-12.25E-2",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775809",
    "1e308",
    "1e-400",
    "true",
    "null",
    R"("a\"b\\c\/\b\f\n\r\t\u0000\u00e9")",
    R"("\ud83d\ude00")",
    "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
    R"({"a":[1,{"b":null}],"c":"d"})",
    "\t\r\n{}\n",
    // refused ones
    "",
    " ",
    "{",
    "[1,]",
    "{\"a\":1,}",
    "01",
    "1.",
    ".5",
    "1e",
    "+1",
    "-",
    "tru",
    "nul",
    "1e309",
    "-1e400",
    "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000",
    R"("\ud83d")",
    R"("\ude00")",
    R"("\ud83dx")",
    R"("\x")",
    R"("\u12g4")",
    "\"a\nb\"",
    "\"\xc0\xaf\"",
    "\"\xed\xa0\x80\"",
    "\"\xf4\x90\x80\x80\"",
    "\"\xe2\x82\"",
    "{} x",
    "{}{}",
    "{'a':1}",
    "[1 2]",
    "{\"a\" 1}",
    "\xef\xbb\xbf{}",
};

// The expectation is computed from the reader for each text, not taken from the place of the text
// in the list, so the scanner must agree with the reader on both halves. The one exception is the
// text that starts with a byte-order mark.
TEST(JsonScan, AcceptsWhatTheReaderAccepts) {
  const std::vector<std::string>& texts = kReaderTexts;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // With exceptions switched off, a refused text comes back as a discarded value, so the loop
    // can go on to the next text instead of ending in a throw.
    const bool reader_accepts = !Json::parse(text, nullptr, false).is_discarded();
    // The reader skips a byte-order mark; the scanner does not.
    const bool expected = reader_accepts && text.rfind("\xef\xbb\xbf", 0) != 0;
    EXPECT_EQ(is_json_text(text), expected);
  }
}

// The limit is pinned from both sides: kMaxJsonDepth open brackets pass and one more is refused.
TEST(JsonScan, RefusesDeepNesting) {
  // The round brackets matter here: a braced initialiser would be taken as a list of characters,
  // not as a count and a fill character.
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_TRUE(is_json_text(ok));
  EXPECT_FALSE(is_json_text(deep));
  // The function that returns a value has to hold the same depth limit as the function that merely
  // checks the text.
  EXPECT_FALSE(parse_json_value(deep).has_value());
  // A second brace where a key must stand is already a syntax error, so this case doesn't measure
  // the limit. It checks that a very long run of openers ends in an empty result.
  EXPECT_FALSE(parse_json_value(std::string(100000, '{')).has_value());
}

// One pass of the reader gives the value, and refuses what the scanner refuses.
TEST(JsonScan, DocumentParseAgreesWithTheScanner) {
  // A copy, because the shared list is const and the texts added below belong to this test alone.
  std::vector<std::string> texts = kReaderTexts;
  // The explicit length keeps the zero byte in the string; the constructor without a length would
  // stop in front of it and test a plain pair of braces.
  texts.push_back(std::string("{}\0", 3));
  texts.push_back(std::string("[\0]", 3));
  // Unclosed and without keys, so it is refused; the next text is nested just as deep but well
  // formed, and is the deepest one whose value gets compared.
  texts.push_back(std::string(kMaxJsonDepth, '{'));
  texts.push_back(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto parsed = parse_json_document(text);
    // The scanner sets the expectation, so a leading byte-order mark must be refused here too,
    // although Json::parse skips it.
    EXPECT_EQ(parsed.has_value(), is_json_text(text));
    // The comparison runs for accepted texts alone, because this form of Json::parse throws on a
    // text it refuses.
    if (parsed) {
      EXPECT_EQ(*parsed, Json::parse(text));
    }
  }
  using Kind = JsonParseError::Kind;
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // The number is a zero-based byte offset. In "[1,]" it is 3, the closing bracket; for a text
  // that ends too early it is the length, as 5 for the unfinished object. Excess depth is reported
  // with offset 0, not with the place of the bracket that went over the limit.
  const std::pair<std::string, JsonParseError> refusals[] = {
      {"", {Kind::empty, 0}},         {" \n", {Kind::empty, 2}},   {"[1,]", {Kind::syntax, 3}},
      {"{\"a\":", {Kind::syntax, 5}}, {"{} x", {Kind::syntax, 3}}, {deep, {Kind::too_deep, 0}},
  };
  for (const auto& [text, error] : refusals) {
    const auto parsed = parse_json_document(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(JsonScan, DecodesStrings) {
  StreamChunkFacts facts;
  ASSERT_TRUE(
      scan_stream_chunk(R"({"choices":[{"delta":{"content":"a\u007b\n\ud83d\ude00\"\\/"}}]})", facts));
  // Declared outside the call so that it outlives the comparison, in case the result refers to it.
  std::string scratch;
  EXPECT_EQ(decoded_view(facts.content_text, scratch), "a{\n\xf0\x9f\x98\x80\"\\/");
}

TEST(JsonScan, StreamChunkFacts) {
  struct Case {
    const char* payload;
    // A null pointer covers a missing key, a JSON null and a value of another type alike; the
    // table doesn't tell these apart.
    const char* id;  // nullptr: not text
    // True for an array with at least one element of whatever type, as in the row that starts with
    // 5; an object under the same key gives false.
    bool choices_non_empty;
    // True when the first choice is an object whose delta is an object; a string delta gives
    // false.
    bool has_delta;
    bool tool_calls;
    const char* content;  // nullptr: not text
    const char* finish;   // nullptr: not text
  };
  const std::vector<Case> cases = {
      {R"({"id":"c1","model":"m","created":5,"choices":[{"delta":{"content":"hi"},"finish_reason":null}]})",
       "c1", true, true, false, "hi", nullptr},
      {R"({"choices":[{"delta":{"tool_calls":[{}]},"finish_reason":"stop"}]})", nullptr, true, true, true,
       nullptr, "stop"},
      {R"({"choices":[{"delta":{"tool_calls":[]}}]})", nullptr, true, true, false, nullptr, nullptr},
      {R"({"choices":[]})", nullptr, false, false, false, nullptr, nullptr},
      {R"({"choices":{"delta":{"content":"x"}}})", nullptr, false, false, false, nullptr, nullptr},
      {R"({"choices":[5,{"delta":{"content":"x"}}]})", nullptr, true, false, false, nullptr, nullptr},
      {R"({"choices":[{"delta":"x","finish_reason":"length"}]})", nullptr, true, false, false, nullptr,
       "length"},
      {R"([{"choices":[{"delta":{"content":"x"}}]}])", nullptr, false, false, false, nullptr, nullptr},
      // The last of repeated keys counts, as in the parsed value.
      {R"({"id":"a","id":7,"choices":[{"delta":{"content":"x"}}],"choices":[{"finish_reason":"stop"}]})",
       nullptr, true, false, false, nullptr, "stop"},
      {R"({"choices":[{"delta":{"content":"x","content":"y"},"delta":{"content":"z"}}]})", nullptr, true,
       true, false, "z", nullptr},
      {R"({"choi\u0063es":[{"delta":{"content":"esc"}}]})", nullptr, true, true, false, "esc", nullptr},
      // Members of deeper objects with the same names are not read.
      {R"({"x":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"message":{"content":"no"}}]})", nullptr,
       true, false, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // New for each row, so that no fact found in one payload can be mistaken for a result of the
    // next.
    StreamChunkFacts facts;
    // Success means that the text could be scanned, not that it has the expected shape: the row
    // with an array at the top level succeeds too and leaves its facts unset.
    ASSERT_TRUE(scan_stream_chunk(c.payload, facts));
    std::string scratch;
    EXPECT_EQ(facts.id == JsonSlot::text, c.id != nullptr);
    // The text is compared just where one is expected, since a null pointer must not be compared
    // as a string.
    if (c.id) {
      EXPECT_EQ(decoded_view(facts.id_text, scratch), c.id);
    }
    EXPECT_EQ(facts.choices_non_empty, c.choices_non_empty);
    EXPECT_EQ(facts.has_delta, c.has_delta);
    EXPECT_EQ(facts.delta_tool_calls_non_empty, c.tool_calls);
    EXPECT_EQ(facts.content == JsonSlot::text, c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(decoded_view(facts.content_text, scratch), c.content);
    }
    EXPECT_EQ(facts.finish_reason == JsonSlot::text, c.finish != nullptr);
    if (c.finish) {
      EXPECT_EQ(decoded_view(facts.finish_reason_text, scratch), c.finish);
    }
  }
}

// A whole value is not enough, the number must be written as an unsigned integer: 1.0 and -0 fail,
// and so does 18446744073709551616, one more than 64 bits hold.
TEST(JsonScan, CreatedOnlyAsUnsignedInteger) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"created":1700000000})", true}, {R"({"created":-0})", false},
      {R"({"created":1.0})", false},       {R"({"created":-5})", false},
      {R"({"created":"5"})", false},       {R"({"created":18446744073709551616})", false},
  };
  for (const auto& [payload, is_u64] : cases) {
    SCOPED_TRACE(payload);
    StreamChunkFacts facts;
    // A value of the wrong kind doesn't make the scan fail; it shows in the flag alone.
    ASSERT_TRUE(scan_stream_chunk(payload, facts));
    EXPECT_EQ(facts.created_is_u64, is_u64);
  }
}

TEST(JsonValue, CompactSortedAndTyped) {
  const auto value = parse_json_value(R"( {"b":[1,-2,3.0,"\u0001\t"],"a":{"z":null,"A":true}} )");
  ASSERT_TRUE(value.has_value());
  // Keys come out in byte order, so "A" stands before "z", and 3.0 keeps its fraction and thereby
  // its floating-point kind.
  EXPECT_EQ(compact_json(*value), R"({"a":{"A":true,"z":null},"b":[1,-2,3.0,"\u0001\t"]})");
  // The value is const, so the lookups can't add a missing key; the keys and indexes used here
  // have to exist.
  EXPECT_EQ(json_u64((*value)["b"][0]), 1u);
  EXPECT_FALSE(json_u64((*value)["b"][1]).has_value());
  EXPECT_EQ(json_i64((*value)["b"][1]), -2);
  // No conversion takes place: 3.0 is refused although it is whole.
  EXPECT_FALSE(json_u64((*value)["b"][2]).has_value());
  // The literal is split because b is a hex digit and would become part of the \xff escape. The
  // invalid byte is written as U+FFFD, the bytes ef bf bd, instead of making the writer fail.
  EXPECT_EQ(compact_json(Json("a\xff"
                              "b")),
            "\"a\xef\xbf\xbd"
            "b\"");
}

TEST(Utf8Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(platform::core::trim_unicode(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(platform::core::trim_unicode("\xc2\xa0\xe2\x80\x83x\xe3\x80\x80\xe2\x80\xa8"),
            "x");  // NBSP, EM SPACE, IDEOGRAPHIC SPACE, LS
  EXPECT_EQ(platform::core::trim_unicode("\xef\xbb\xbfx"), "\xef\xbb\xbfx");  // U+FEFF is no white space
  EXPECT_EQ(platform::core::trim_unicode_start("  x  "), "x  ");
  EXPECT_EQ(platform::core::trim_unicode_end("  x  "), "  x");
  // Bytes that are not valid UTF-8 count as no white space, so they stop the trimming at both ends
  // and protect the space between them.
  EXPECT_EQ(platform::core::trim_unicode("\xff \x80"), "\xff \x80");
  EXPECT_EQ(platform::core::trim_unicode("   "), "");
  EXPECT_TRUE(platform::core::is_valid_utf8("a\xc3\xa9\xf0\x9f\x98\x80"));
  // A lead byte whose continuation byte is missing.
  EXPECT_FALSE(platform::core::is_valid_utf8("\xc3"));
  // These bytes would encode U+D800, a surrogate, which UTF-8 doesn't allow.
  EXPECT_FALSE(platform::core::is_valid_utf8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace zurera
