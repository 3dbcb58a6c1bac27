// The reader's grammar, numbers, strings, nesting and error texts with positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/json.hpp"

namespace json = zurera::platform::json;

namespace {

// The error is compared as a whole, so the wording and the position are both part of what callers
// can rely on.
struct ErrorCase {
  std::string text;
  std::string error;
};

// For a depth of 2 this gives "[[]]". The depth must not be negative, as it is converted to an
// unsigned count.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Reader, SyntaxErrorsCarryTheirPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    const auto result = json::read<nlohmann::json>(c.text);
    // Stops here if the text was accepted, because the next line needs a result that holds an
    // error.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

// The kind lets a caller tell text that merely ends too early from text that is wrong. "[1," could
// still be completed, "[1}" could not. Going over the nesting limit counts as syntax, and
// well-formed JSON of the wrong type counts as data.
TEST(Reader, ErrorKindsSeparateMalformedTextFromWrongValues) {
  EXPECT_EQ(json::read_detailed<nlohmann::json>("[1,").error().kind, json::ErrorKind::eof);
  EXPECT_EQ(json::read_detailed<nlohmann::json>("[1}").error().kind, json::ErrorKind::syntax);
  EXPECT_EQ(json::read_detailed<nlohmann::json>(nested_arrays(128)).error().kind, json::ErrorKind::syntax);
  EXPECT_EQ(json::read_detailed<std::string>("5").error().kind, json::ErrorKind::data);
}

TEST(Reader, NestingOf127LevelsReadsAndIsLimitedEverywhere) {
  EXPECT_TRUE(json::read<nlohmann::json>(nested_arrays(127)));
  // The object takes one level itself, so 126 arrays inside it make up the 127 that are allowed.
  EXPECT_TRUE(json::read<nlohmann::json>("{\"a\":" + nested_arrays(126) + "}"));
  // The limit holds inside values that are only checked and skipped, too.
  const std::string deep = nested_arrays(128);
  json::Reader reader(deep);
  // Skipping reports failure through its return value alone; the reader holds the error until
  // take_error fetches it. The text is the same as when the value is really read.
  EXPECT_FALSE(reader.skip_value());
  EXPECT_EQ(reader.take_error().text(), "recursion limit exceeded at line 1 column 128");
}

// Space, tab, carriage return and line feed may stand before, between and after the tokens; behind
// the value they are not taken for trailing characters.
TEST(Reader, WhiteSpaceAroundTheValueIsAllowed) {
  const auto value = json::read<nlohmann::json>(" \t\r\n{\"a\" : [ 1 , 2 ] }\n \r\t");
  ASSERT_TRUE(value) << value.error();
  // The expected value comes from the library's own parser, so the reader is checked against an
  // independent result.
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":[1,2]})"));
}

// The kind follows from the way the number is written and from its size. Non-negative integers are
// unsigned up to 2^64 - 1, negative ones are signed down to -2^63, and one step beyond either
// limit turns into floating point. A fraction or an exponent makes a float as well, even for the
// whole numbers 5.0 and 1e3.
TEST(Reader, NumbersKeepTheirKind) {
  using Type = nlohmann::json::value_t;
  // The type is a local one without a name, as the table is its sole use.
  const struct {
    std::string text;
    Type type;
  } cases[] = {
      {"0", Type::number_unsigned},
      {"18446744073709551615", Type::number_unsigned},
      {"18446744073709551616", Type::number_float},
      {"-1", Type::number_integer},
      {"-9223372036854775808", Type::number_integer},
      {"-9223372036854775809", Type::number_float},
      {"-0", Type::number_float},
      {"5.0", Type::number_float},
      {"1e3", Type::number_float},
      {"1E-3", Type::number_float},
  };
  for (const auto& c : cases) {
    const auto value = json::read<nlohmann::json>(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(value->type(), c.type) << c.text;
  }
  // The kind alone would not show a wrong digit, so the values at both ends of the integer ranges
  // are compared too.
  EXPECT_EQ(json::read<nlohmann::json>("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(json::read<nlohmann::json>("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // Negative zero compares equal to zero, so its sign has to be tested by itself. Keeping the sign
  // is what reading -0 as a float makes possible.
  EXPECT_TRUE(std::signbit(json::read<nlohmann::json>("-0")->get<double>()));
  // A number too small for a double becomes zero, whereas one too large, such as 1e400, is an
  // error.
  EXPECT_EQ(json::read<double>("1e-400").value(), 0.0);
  EXPECT_EQ(json::read<double>("0.1").value(), 0.1);
  // This lies just below the smallest normal double and rounds to the largest subnormal one, so it
  // needs exact rounding.
  EXPECT_EQ(json::read<double>("2.2250738585072011e-308").value(), 2.2250738585072011e-308);
}

TEST(Reader, IntegersAcceptOnlyWholeNumbersInRange) {
  // The first lines read the exact limits of their types, which must still be accepted; the table
  // below goes one step past several of them.
  EXPECT_EQ(json::read<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(json::read<std::int64_t>("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(json::read<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(json::read<std::uint8_t>("255").value(), 255);
  EXPECT_EQ(json::read<std::int32_t>("-1").value(), -1);

  // The target type is a template argument and can't be stored as data, so each row carries a
  // lambda without captures, which converts to this function pointer. A row must hold a text that
  // is refused, because the lambdas ask for the error without testing the result first. "Invalid
  // value" means an integer out of range, such as 256 for u8. "Invalid type" means another kind,
  // so -0 is of the wrong type for u64 while -1 is a wrong value. Floats are shown in normalised
  // form: 1e3 becomes 1000.0.
  const struct {
    std::string text;
    std::string (*read)(const std::string&);
    std::string error;
  } cases[] = {
      {"5.0", [](const std::string& t) { return json::read<std::uint64_t>(t).error(); },
       "invalid type: floating point `5.0`, expected u64 at line 1 column 3"},
      {"1e3", [](const std::string& t) { return json::read<std::uint64_t>(t).error(); },
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"18446744073709551616", [](const std::string& t) { return json::read<std::uint64_t>(t).error(); },
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-1", [](const std::string& t) { return json::read<std::uint64_t>(t).error(); },
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", [](const std::string& t) { return json::read<std::uint64_t>(t).error(); },
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"256", [](const std::string& t) { return json::read<std::uint8_t>(t).error(); },
       "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"4294967296", [](const std::string& t) { return json::read<std::uint32_t>(t).error(); },
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"2147483648", [](const std::string& t) { return json::read<std::int32_t>(t).error(); },
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"9223372036854775808", [](const std::string& t) { return json::read<std::int64_t>(t).error(); },
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"5.0", [](const std::string& t) { return json::read<std::int64_t>(t).error(); },
       "invalid type: floating point `5.0`, expected i64 at line 1 column 3"},
      {"\"5\"", [](const std::string& t) { return json::read<std::uint32_t>(t).error(); },
       "invalid type: string \"5\", expected u32 at line 1 column 3"},
      {"true", [](const std::string& t) { return json::read<std::uint32_t>(t).error(); },
       "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"null", [](const std::string& t) { return json::read<std::uint32_t>(t).error(); },
       "invalid type: null, expected u32 at line 1 column 4"},
  };
  // The text is passed to the function of its own row; the same text can occur twice with
  // different targets, as 5.0 does for u64 and i64.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(Reader, WrongKindsAreDescribedAsSerdeDoes) {
  // A scalar is read before it is refused, so the position is its end: column 4 for null. A list
  // or an object is refused before its opening bracket is consumed, which gives column 0 for "[1]"
  // and column 1 for an object after one space.
  const ErrorCase cases[] = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {"-12", "invalid type: integer `-12`, expected a string at line 1 column 3"},
      {"0.25", "invalid type: floating point `0.25`, expected a string at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
      {" {}", "invalid type: map, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read<std::string>(c.text).error(), c.error) << c.text;
  EXPECT_EQ(json::read<bool>("1").error(),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(json::read<double>("null").error(), "invalid type: null, expected f64 at line 1 column 4");
  // A single string is not taken as a list with one element.
  EXPECT_EQ(json::read<std::vector<std::string>>("\"a\"").error(),
            "invalid type: string \"a\", expected a sequence at line 1 column 3");
  // A string is shown with its quote, backslash and control characters escaped.
  EXPECT_EQ(json::read<bool>(R"("a\"b\\c\n\u0001\u007f")").error(),
            "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\\u{7f}\", expected a boolean at line 1 column 23");
}

TEST(Reader, StringsDecodeEscapesAndKeepUtf8) {
  const auto text = json::read<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  // The first error is kept: a string holding an escape then a bad byte.
  EXPECT_EQ(json::read<std::string>("\"\\n\xc3\"").error(), "invalid unicode code point at line 1 column 5");
}

TEST(Reader, ControlCharactersAreFoundAtEveryOffset) {
  // Strings are scanned eight bytes at a time.
  for (std::size_t at = 0; at <= 20; ++at) {
    // The string always holds 21 characters between its quotes, and the tab moves through all of
    // them. It thus falls on each place within a block of eight and also into the rest behind the
    // last full block.
    const std::string text = "\"" + std::string(at, 'a') + "\t" + std::string(20 - at, 'a') + "\"";
    // The opening quote takes column 1, so a tab at offset 0 is reported at column 2 and one at
    // offset 20 at column 22.
    EXPECT_EQ(json::read<std::string>(text).error(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
  }
}

// A later value replaces the earlier one entirely and the two are not merged. Declared records
// differ: they refuse a repeated key.
TEST(Reader, FreeValuesKeepTheLastOfRepeatedKeys) {
  const auto value = json::read<nlohmann::json>(R"({"a":1,"b":{"x":[true,null]},"a":{"c":2}})");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":{"c":2},"b":{"x":[true,null]}})"));
}

TEST(Reader, KeyPathsNameTheOffendingValue) {
  // The bad number is the second element of the second list. Indexes start at 0, hence the path
  // [1][1].
  const auto result = json::read_detailed<std::vector<std::vector<std::uint8_t>>>("[[1],[2,300]]");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().path_text(), "[1][1]");
  // The message holds no position; text() is the form that adds the line and column.
  EXPECT_EQ(result.error().message, "invalid value: integer `300`, expected u8");
}

}  // namespace
