/*
 * Checks how token counts are read from LLM replies, from a single line up to a whole stream. A
 * line is first parsed to JSON or dropped, then the counts are picked from that value; a reply
 * body is read line by line in this way. The chunk scanner gives the same answer while a reply is
 * still arriving, with its buffer holding the text so far, so one buffer serves one reply and
 * takes its chunks in order. Recorded replies are used to hold the two ways against each other.
 * The choice of the reply text from a parsed value is tested separately.
 */
#include "tx_db/token_usage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/test_support/temp_dir.hpp"

namespace zurera {
namespace {

// Joins the two steps. No value means either that the line was not JSON or that it held no usage,
// so the table below uses lines that parse.
std::optional<TokenUsage> usage_of(const std::string& line) {
  auto value = parse_stream_line(line);
  if (!value) return std::nullopt;
  return usage_from_value(*value);
}

// Space around the line is trimmed before the prefix is looked for, which is why " data: [DONE]\r"
// is still known as the end marker. The prefix is "data: " with its space and in lower case; with
// "data:{...}" nothing is cut, and the rest is not JSON.
TEST(ParseStreamLine, SkipsMarkersAndCutsOnlyTheExactPrefix) {
  for (const char* line :
       {"", "   ", "[DONE]", "data: [DONE]", " data: [DONE]\r", "data:[DONE]", "DATA: {}", "data:{\"a\":1}",
        "event: message", ": comment", "data: {\"a\":1} x", "data: {\"a\":"}) {
    EXPECT_FALSE(parse_stream_line(line).has_value()) << line;
  }
  // Space left after the prefix is trimmed as well.
  EXPECT_EQ(parse_stream_line("data:  {\"a\":1}"), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(parse_stream_line("\t{\"a\":[1,2]}\r"), nlohmann::json({{"a", {1, 2}}}));
  // Any JSON value will do here, not just an object; whether it holds usage is decided later.
  EXPECT_EQ(parse_stream_line("data: 5"), nlohmann::json(5));
  // Nesting beyond the reader's limit is refused.
  EXPECT_FALSE(parse_stream_line(std::string(200, '[') + std::string(200, ']')).has_value());
  EXPECT_TRUE(parse_stream_line(std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(UsageFromValue, CountRules) {
  struct Case {
    const char* line;
    std::optional<TokenUsage> expected;
  };
  // A missing or negative total becomes the sum (3 + 4 = 7), while a total of 0 is kept. Fractions
  // and negative numbers are not counts, and a result with no count above zero is no usage. The
  // eval counts need "done" to be the boolean true, and a filled usage object wins over them.
  // Counts are held in 32 bits: 4294967296 becomes 0, 4294967297 becomes 1, and the sum 1 +
  // 4294967295 wraps to 0.
  const std::vector<Case> cases = {
      {R"({"usage":{"prompt_tokens":10}})", TokenUsage{10, 0, 10}},
      {R"({"usage":{"total_tokens":7}})", TokenUsage{0, 0, 7}},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":0}})", TokenUsage{3, 4, 0}},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":-1}})", TokenUsage{3, 4, 7}},
      {R"({"usage":null})", std::nullopt},
      {R"({"usage":{}})", std::nullopt},
      {R"({"usage":null,"done":true,"prompt_eval_count":2,"eval_count":3})", TokenUsage{2, 3, 5}},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-1}})", std::nullopt},
      {R"({"done":true,"prompt_eval_count":5,"eval_count":7})", TokenUsage{5, 7, 12}},
      {R"({"done":false,"prompt_eval_count":5,"eval_count":7})", std::nullopt},
      {R"({"done":"true","prompt_eval_count":5,"eval_count":7})", std::nullopt},
      {R"({"prompt_eval_count":5,"eval_count":7})", std::nullopt},
      {R"({"done":true,"prompt_eval_count":0,"eval_count":0})", std::nullopt},
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"done":true,"prompt_eval_count":9,"eval_count":9})",
       TokenUsage{1, 2, 3}},
      {R"({"usage":{"prompt_tokens":4294967296}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":4294967297,"completion_tokens":4294967295}})",
       TokenUsage{1, 4294967295u, 0}},
      {R"([{"usage":{"prompt_tokens":1}}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_of(c.line), c.expected) << c.line;
}

TEST(UsageFromReplyBody, LastUsageWinsOverLfAndCrlfLines) {
  const std::string body = R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(usage_from_reply_body(body), (TokenUsage{1, 1, 2}));
  EXPECT_EQ(usage_from_reply_body(body + "\r\n"), (TokenUsage{1, 1, 2}));
  EXPECT_EQ(usage_from_reply_body(""), std::nullopt);
  // Pretty-printed JSON has no complete value on any one line.
  EXPECT_EQ(usage_from_reply_body("{\n  \"usage\": {\"prompt_tokens\": 1}\n}\n"), std::nullopt);
}

// One recorded reply and the usage it must end with; an empty expectation means the reply reports
// none.
struct Fixture {
  const char* file;
  std::optional<TokenUsage> expected;
};

class StreamFixtures : public testing::TestWithParam<Fixture> {};

// The same reply split at every chunk size gives, after each chunk, what a
// full scan of the text so far gives, and at the end the fixture's usage.
TEST_P(StreamFixtures, EveryChunkSizeGivesTheFullScanResult) {
  const std::string text =
      test::read_file(test::source_dir() / "peer/tests/data/token_usage" / GetParam().file);
  // With an empty text the loop over chunk sizes would not run at all and would prove nothing.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(usage_from_reply_body(text), GetParam().expected);
  // Each size starts with a new buffer, since a buffer belongs to one reply. A text of 10 bytes at
  // size 4 arrives as 4, 4 and 2 bytes. The work grows faster than the square of the text length,
  // so the recorded files should stay small.
  for (std::size_t size = 1; size <= text.size(); ++size) {
    StreamUsageBuffer buffer;
    std::optional<TokenUsage> last;
    for (std::size_t at = 0; at < text.size(); at += size) {
      const std::string chunk = text.substr(at, size);
      last = scan_stream_chunk_usage(buffer, chunk);
      // Stops at the first difference, as one fault would otherwise repeat for many chunks and
      // sizes.
      ASSERT_EQ(last, usage_from_reply_body(buffer.text())) << "size " << size << " at " << at;
    }
    EXPECT_EQ(buffer.text(), text);
    EXPECT_EQ(last, GetParam().expected) << "size " << size;
  }
}

// A new reply needs a file in the data directory and a row here.
INSTANTIATE_TEST_SUITE_P(Replies, StreamFixtures,
                         testing::Values(Fixture{"openai_crlf.sse", TokenUsage{11, 7, 18}},
                                         Fixture{"missing_total.sse", TokenUsage{5, 3, 8}},
                                         Fixture{"two_usage_chunks.sse", TokenUsage{40, 2, 42}},
                                         Fixture{"ollama_chat.ndjson", TokenUsage{26, 298, 324}},
                                         Fixture{"ollama_generate_unterminated.ndjson", TokenUsage{9, 4, 13}},
                                         Fixture{"braces_in_text.sse", TokenUsage{12, 5, 17}},
                                         // Vertical tab and no-break space after the last object.
                                         Fixture{"unicode_space_after_done.ndjson", TokenUsage{5, 6, 11}},
                                         Fixture{"no_usage.sse", std::nullopt}));

TEST(ScanStreamChunkUsage, UsageLineSplitAcrossChunks) {
  StreamUsageBuffer buffer;
  EXPECT_EQ(scan_stream_chunk_usage(buffer, "data: {\"usage\":{\"prompt_tok"), std::nullopt);
  // The line is complete but has no line end yet, and its usage is reported at once.
  EXPECT_EQ(scan_stream_chunk_usage(buffer, "ens\":2,\"completion_tokens\":3}}"), (TokenUsage{2, 3, 5}));
  // Later lines without usage, the end marker among them, do not clear the usage already found.
  EXPECT_EQ(scan_stream_chunk_usage(buffer, "\n\ndata: [DONE]\n\n"), (TokenUsage{2, 3, 5}));
}

// The delta's content goes before its text, so "c" wins over "t". Empty strings and values that
// are not strings are passed over, and the choice's own text is used when the delta has none. An
// empty list, or "choices" that is not a list, gives no text.
TEST(FirstChoiceText, TakesTheFirstNonEmptyString) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{}})", std::nullopt},
      {R"({"choices":[{"delta":{"content":"","text":"t"}}]})", "t"},
      {R"({"choices":[{"delta":{"content":"c","text":"t"}}]})", "c"},
      {R"({"choices":[{"message":{"content":"m"}}]})", "m"},
      {R"({"choices":[{"delta":{"content":""},"text":"x"}]})", "x"},
      {R"({"choices":[{"text":"x"},{"text":"y"}]})", "x"},
      {R"({"choices":[{"delta":{"content":5},"message":{"content":""}}]})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_choice_text(nlohmann::json::parse(c.json)), c.expected) << c.json;
}

}  // namespace
}  // namespace zurera
