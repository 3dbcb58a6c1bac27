// The streamed reply rewrite: golden SSE-in / lines-out fixtures, each also fed in
// every split, and the single-line rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "agent_compat/stream_events.hpp"
#include "agent_compat/stream_pipeline.hpp"
#include "agent_compat/stream_rewrite.hpp"
#include "peer/tests/support/agent_test_ids.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera {
namespace {

using test::counting_ids;

// Checks the rewrite of a streamed agent reply at two levels. The pipeline tests feed raw bytes to
// an AgentStreamPipeline in one or more pieces and compare the lines that come out. The line tests
// pass single lines to rewrite_agent_stream_line, which keeps held text, captured values and debug
// data in an AgentStreamState that the test can read between calls. Ids come from counting_ids, so
// lines with generated ids can be compared as exact text. The order of calls matters throughout:
// lines go in first, then the flush or finish, and the debug data is read last.
AgentStreamState make_state(bool text_tool_detection, bool responses_mode) {
  AgentStreamState state;
  state.text_tool_detection = text_tool_detection;
  state.responses_mode = responses_mode;
  state.source = counting_ids();
  return state;
}

// The lines hold the output of every feed and of finish in one sequence, so a comparison also
// covers the closing lines.
struct StreamRun {
  std::vector<std::string> lines;
  std::optional<AgentResponseDebug> debug;
};

// Feeds the pieces of input cut at the given positions, then ends the stream.
StreamRun run_pipeline(const std::string& input, bool tools, bool responses,
                       const std::vector<std::size_t>& cuts) {
  // Each run builds its own pipeline and id source, so the ids start again and two runs over the
  // same input can be compared line by line.
  AgentStreamPipeline pipeline(make_state(tools, responses));
  StreamRun run;
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    // The cuts must ascend and stay within the input, because cut - start is unsigned. For 8 bytes
    // and cuts {3, 6} the pieces are bytes 0-2, 3-5 and 6-7.
    pipeline.feed(std::string_view(input).substr(start, cut - start), run.lines);
    start = cut;
  }
  // The rest after the last cut; with no cuts this is the whole input in one piece.
  pipeline.feed(std::string_view(input).substr(start), run.lines);
  pipeline.finish(run.lines);
  // Taken after finish, since text still held at the end of the stream is settled only there.
  run.debug = pipeline.take_response_debug();
  return run;
}

// Every line gets its own line feed, so an empty line stays visible in a golden file: {"a", ""}
// becomes "a\n\n".
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The name is both the stem of the .sse and .lines files and the suffix of the test name, so it
// may hold only letters, digits and underscores. An empty debug means that the run must give no
// debug data at all.
struct Fixture {
  const char* name;
  bool tools;
  bool responses;
  std::optional<AgentResponseDebug> debug;
};

class StreamFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(StreamFixture, GoldenLinesInEverySplit) {
  const Fixture& fixture = GetParam();
  const auto dir = test::source_dir() / "peer/tests/data/agent_stream";
  const std::string input = test::read_file(dir / (std::string(fixture.name) + ".sse"));
  // With empty input neither loop below would run a single time, and the splits would pass without
  // being tested.
  ASSERT_FALSE(input.empty());
  const auto golden_path = dir / (std::string(fixture.name) + ".lines");

  // The run in one piece is the reference: it is checked against the golden file, and the splits
  // are then checked against it.
  const StreamRun whole = run_pipeline(input, fixture.tools, fixture.responses, {});
  // With the variable set, the golden file is written before it is read back, so the next
  // comparison cannot fail on content. The debug data and the splits are still checked.
  if (std::getenv("ZURERA_UPDATE_GOLDEN") != nullptr) test::write_file(golden_path, joined(whole.lines));
  EXPECT_EQ(joined(whole.lines), test::read_file(golden_path));
  EXPECT_EQ(whole.debug, fixture.debug);

  // Two pieces, cut at every byte boundary.
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    // Starting at 1 and stopping before the size keeps both pieces non-empty. An input of n bytes
    // is replayed n - 1 times here and again below, so the time grows with the square of the
    // fixture's size.
    const StreamRun split = run_pipeline(input, fixture.tools, fixture.responses, {cut});
    ASSERT_EQ(split.lines, whole.lines) << "cut at " << cut;
  }
  // Pieces of every size.
  for (std::size_t size = 1; size < input.size(); ++size) {
    std::vector<std::size_t> cuts;
    // For 10 bytes and size 4 the cuts are 4 and 8, giving pieces of 4, 4 and 2 bytes. Size 1
    // feeds the stream byte by byte.
    for (std::size_t at = size; at < input.size(); at += size) cuts.push_back(at);
    const StreamRun pieces = run_pipeline(input, fixture.tools, fixture.responses, cuts);
    ASSERT_EQ(pieces.lines, whole.lines) << "pieces of " << size;
    ASSERT_EQ(pieces.debug, whole.debug);
  }
}

// The debug data expected when held text was turned into a call. The finish reason is "tool_calls"
// here, while the repair of a whole reply reports the one that came in.
AgentResponseDebug call_debug(std::string preview) {
  return {true, true, "tool_calls", std::move(preview)};
}

// Without tool detection no debug data is expected, even when the stream is complete. The previews
// keep the held text as it arrived, with leading spaces, line feeds and unfinished JSON, as in
// text_tool_call and bare_done.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, StreamFixture,
    ::testing::Values(
        Fixture{"no_tools", false, false, std::nullopt},
        Fixture{
            "text_tool_call", true, false,
            call_debug(R"(  {"name": "get_weather", "arguments": {"city": "Paris", "note": "a } brace"}})")},
        Fixture{"prose_then_call", true, false, call_debug(R"({"name":"get_weather","arguments":{}})")},
        Fixture{"looked_like_call", true, false,
                AgentResponseDebug{false, false, "stop",
                                   "{ \"example\": true,\n  \"name\": \"not a call\" } and more text"}},
        Fixture{"responses_mode", true, true,
                call_debug(R"({"name":"search","arguments":{"q":"zureRA \"peer\""}})")},
        Fixture{"structured_tool_calls", true, false,
                AgentResponseDebug{true, false, std::nullopt, std::nullopt}},
        Fixture{"no_done", true, false, call_debug(R"({"name":"f","arguments":{"x":[1,2]}})")},
        Fixture{"bare_done", true, false, AgentResponseDebug{false, false, "stop", R"({"unfinished": )"}}),
    [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

TEST(RewriteAgentStreamLine, LinesOutsideTheDataForm) {
  AgentStreamState state = make_state(true, false);
  // A data line comes out with exactly one space after the colon, whatever it had before. A bare
  // object gets the prefix only if it has choices, so {"other":1} passes as it is. "[DONE] x" is
  // not the end marker, and broken JSON passes through.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {""}},
      {"   ", {"   "}},
      {": comment", {": comment"}},
      {"event: delta", {"event: delta"}},
      {"id: 7", {"id: 7"}},
      {"{\"other\":1}", {"{\"other\":1}"}},
      {"data:[DONE]", {"data: [DONE]"}},
      {"  data:   [DONE]", {"data: [DONE]"}},
      {"[DONE]", {"data: [DONE]"}},
      {"data: [DONE] x", {"data: [DONE] x"}},
      {"data:{\"a\":1}", {"data: {\"a\":1}"}},
      {"data: {\"choices\": 1", {"data: {\"choices\": 1"}},
      {"{\"choices\":[]}", {"data: {\"choices\":[]}"}},
  };
  // All cases share one state, so the checks after the loop show that none of these lines left an
  // id or debug data behind.
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(rewrite_agent_stream_line(state, line), expected);
  }
  EXPECT_FALSE(state.response_debug.has_value());
  EXPECT_FALSE(state.captured_id.has_value());
}

TEST(RewriteAgentStreamLine, CapturesUpstreamValuesUntilAnIdIsSeen) {
  AgentStreamState state = make_state(true, false);
  // With no id seen yet, model and created are taken provisionally and a later chunk may replace
  // them.
  rewrite_agent_stream_line(state, R"(data: {"model":"early","created":5,"choices":[]})");
  EXPECT_EQ(state.captured_model, "early");
  EXPECT_EQ(state.captured_created, 5u);
  // The first id fixes the values: model becomes "m1", but created stays 5 because -1 is not
  // accepted. The c2 chunk that follows changes nothing, although its 9 would be valid.
  rewrite_agent_stream_line(state, R"(data: {"id":"c1","model":"m1","created":-1,"choices":[]})");
  rewrite_agent_stream_line(state, R"(data: {"id":"c2","model":"m2","created":9,"choices":[]})");
  EXPECT_EQ(state.captured_id, "c1");
  EXPECT_EQ(state.captured_model, "m1");
  EXPECT_EQ(state.captured_created, 5u);
}

TEST(RewriteAgentStreamLine, ProseBeforeTheBraceGoesOutAlone) {
  AgentStreamState state = make_state(true, false);
  // The content is split at its first brace: "Calling it: " goes out at once and {"na is held, as
  // it may be the start of a call. The role is not sent with the prose.
  const auto lines = rewrite_agent_stream_line(
      state,
      R"(data: {"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"Calling it: {\"na"},"finish_reason":null}]})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"(data: {"choices":[{"delta":{"content":"Calling it: "},"finish_reason":null,"index":0}],"id":"c"})");
  EXPECT_TRUE(state.holding);
  EXPECT_EQ(state.held_text, "{\"na");
}

TEST(RewriteAgentStreamLine, DefaultsBeforeAnyIdAndEmptyArguments) {
  AgentStreamState state = make_state(true, false);
  // The content is already a complete call, yet nothing goes out: the decision waits for the end
  // of the stream.
  EXPECT_TRUE(rewrite_agent_stream_line(
                  state, R"(data: {"choices":[{"delta":{"content":"{\"name\":\"f\",\"arguments\":\"\"}"}}]})")
                  .empty());
  const auto lines = flush_agent_stream_end(state);
  ASSERT_EQ(lines.size(), 3u);  // role, header (no arguments chunk), closing
  EXPECT_EQ(
      lines[0],
      R"(data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":null,"index":0}],"created":1700000000,"id":"chatcmpl-zureRA","model":"unknown","object":"chat.completion.chunk"})");
  // The call takes the first id of the counting source, so the chunk id in the line above did not
  // use one up.
  EXPECT_NE(lines[1].find(R"("id":"call_00000000000000000000000000000001")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("finish_reason":"tool_calls")"), std::string::npos);
  // The first flush emptied the hold, so a second one must not send the call again.
  EXPECT_TRUE(flush_agent_stream_end(state).empty());
}

TEST(RewriteAgentStreamLine, NewHoldAfterOneEnded) {
  AgentStreamState state = make_state(true, false);
  // "{x}" starts with a brace and is held, though it is no call. The finish reason in the next
  // chunk ends the hold and brings out two lines.
  rewrite_agent_stream_line(state, R"(data: {"choices":[{"delta":{"content":"{x}"}}]})");
  EXPECT_EQ(
      rewrite_agent_stream_line(state, R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})").size(),
      2u);
  EXPECT_FALSE(state.holding);
  // Once a hold has ended, plain content passes unchanged, and a later brace starts a new hold.
  EXPECT_EQ(rewrite_agent_stream_line(state, R"(data: {"choices":[{"delta":{"content":"ok"}}]})"),
            std::vector<std::string>{R"(data: {"choices":[{"delta":{"content":"ok"}}]})"});
  EXPECT_TRUE(rewrite_agent_stream_line(state, R"(data: {"choices":[{"delta":{"content":"{"}}]})").empty());
  EXPECT_TRUE(state.holding);
}

TEST(RewriteAgentStreamLine, HeldTextPastTheLimitGoesOutAsContent) {
  AgentStreamState state = make_state(true, false);
  // A small limit lets two chunks cross it: {"name": has 8 bytes and "long text" with its quotes
  // has 11, so 19 exceed 16.
  state.held_text_limit = 16;
  EXPECT_TRUE(
      rewrite_agent_stream_line(state, R"(data: {"id":"c","choices":[{"delta":{"content":"{\"name\":"}}]})")
          .empty());
  const auto lines = rewrite_agent_stream_line(
      state,
      R"(data: {"id":"c","choices":[{"delta":{"content":"\"long text\""},"finish_reason":"length"}]})");
  // The chunk that crosses the limit also carries a finish reason. The held text must go out first
  // and the finish in a line of its own, or a client could stop reading before the text.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("delta":{"content":"{\"name\":\"long text\""})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("delta":{},"finish_reason":"length")"), std::string::npos) << lines[1];
  EXPECT_FALSE(state.holding);
  EXPECT_TRUE(state.held_text.empty());
  // Giving up the hold still records debug data, with the rewrite flag false.
  ASSERT_TRUE(state.response_debug.has_value());
  EXPECT_FALSE(state.response_debug->rewrote_text_tool_call);
  // Content after the release passes as it comes.
  EXPECT_EQ(rewrite_agent_stream_line(state, R"(data: {"choices":[{"delta":{"content":"tail"}}]})").size(),
            1u);
}

TEST(RewriteAgentStreamLine, EightMebibyteCap) {
  AgentStreamState state = make_state(true, false);
  const std::string piece(64 * 1024, 'a');
  const std::string line = R"(data: {"choices":[{"delta":{"content":")" + piece + R"("}}]})";
  EXPECT_TRUE(rewrite_agent_stream_line(state, R"(data: {"choices":[{"delta":{"content":"{"}}]})").empty());
  std::vector<std::string> out;
  // Starts at 1 for the brace already held. Against 8 MiB, 128 pieces of 65536 bytes make 8388609,
  // one byte past the limit.
  std::size_t fed = 1;
  while (out.empty()) {
    rewrite_agent_stream_line(state, line, out);
    fed += piece.size();
    // Also ends the loop: if the text were never released, held_text would pass the limit and the
    // test would stop here.
    ASSERT_LE(state.held_text.size(), kMaxHeldTextBytes);
  }
  EXPECT_GT(fed, kMaxHeldTextBytes);
  ASSERT_EQ(out.size(), 1u);
  // The whole held text leaves in a single line, which is longer than the limit itself; nothing is
  // cut off.
  EXPECT_GT(out[0].size(), kMaxHeldTextBytes);
  EXPECT_FALSE(state.holding);
}

// A line may be as long as the bound; one byte more and the pipeline stops
// with an error instead of growing without end, and ignores what follows.
TEST(AgentStreamPipeline, ALineLongerThanTheBoundIsAnError) {
  const std::string piece(1024 * 1024, 'x');
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    AgentStreamPipeline pipeline(make_state(false, false));
    std::vector<std::string> out;
    // Reaches the bound exactly because 16777216 is 16 times the 1 MiB piece. No line feed is sent
    // yet, so the pipeline has to keep all of it.
    for (std::size_t fed = 0; fed < kMaxLineBytes; fed += piece.size()) pipeline.feed(piece, out);
    pipeline.feed(std::string(extra, 'x'), out);
    // The leading line feed ends the long line. After the error this piece is ignored, so the one
    // end marker expected then comes from finish.
    pipeline.feed("\ndata: [DONE]\n", out);
    pipeline.finish(out);
    if (extra == 0) {
      EXPECT_FALSE(pipeline.error());
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].size(), kMaxLineBytes);
      EXPECT_EQ(out[1], "data: [DONE]");
    } else {
      EXPECT_EQ(pipeline.error(), "Reply line longer than 16777216 bytes");
      EXPECT_EQ(out, std::vector<std::string>{"data: [DONE]"}) << "only the closing lines";
    }
  }
}

// A line that is no event, between two events: each event goes out once, in
// order, whatever the line holds and however it ends (an event-stream line
// ends at a line feed, a carriage return or both), fed whole or cut anywhere.
TEST(AgentStreamPipeline, EveryEventAfterALineThatIsNoEventGoesOutOnce) {
  // Both events are written in compact form with sorted keys, so they compare equal whether they
  // are passed on or serialised anew. Their content has no brace, so nothing is held when tools
  // are on.
  const std::string first = R"(data: {"choices":[{"delta":{"content":"w0 "},"index":0}],"id":"c1"})";
  const std::string second = R"(data: {"choices":[{"delta":{"content":"w1 "},"index":0}],"id":"c1"})";
  struct Case {
    const char* name;
    std::string garbage;
    std::vector<std::string> passed;  // what goes out between the two events
  };
  // The escape \x01 ends at the space after it; without that space the "da" of data would be read
  // as more hex digits.
  const std::vector<Case> cases = {
      {"brace, line feed", "{ not an event\n", {"{ not an event"}},
      {"brace, both", "{ not an event\r\n", {"{ not an event"}},
      {"brace, carriage return", "{ not an event\r", {"{ not an event"}},
      {"brace and choices, carriage return", "{\"choices\": [\r", {"{\"choices\": ["}},
      {"brace and choices, line feed", "{\"choices\": [\n", {"{\"choices\": ["}},
      {"a whole object that is no chunk", "{\"other\":1}\n", {"{\"other\":1}"}},
      {"a lone brace, blank line", "{\n\n", {"{", ""}},
      {"comment, carriage return", ": keep-alive\r", {": keep-alive"}},
      {"control bytes", "\x01 data:\r\n\r\n", {"\x01 data:", ""}},
  };
  for (const bool tools : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tools ? ", tools" : ""));
      const std::string input = first + "\n\n" + c.garbage + second + "\n\ndata: [DONE]\n\n";
      std::vector<std::string> expected{first, ""};
      expected.insert(expected.end(), c.passed.begin(), c.passed.end());
      expected.insert(expected.end(), {second, "", "data: [DONE]", ""});
      EXPECT_EQ(run_pipeline(input, tools, false, {}).lines, expected);
      // One of the cuts falls between a carriage return and its line feed, which must still count
      // as one line end and not add an empty line.
      for (std::size_t cut = 1; cut < input.size(); ++cut) {
        ASSERT_EQ(run_pipeline(input, tools, false, {cut}).lines, expected) << "cut at " << cut;
      }
    }
  }
}

TEST(ResponsesStreamEvents, TwoCallsGiveFiveLines) {
  std::vector<std::string> out;
  const Json calls = Json::parse(
      R"([{"function":{"arguments":"{}","name":"a"},"id":"call_1","index":0,"type":"function"},{"function":{"name":7},"index":1}])");
  // Two lines for each call and one closing line make five. The second call has no id, no
  // arguments and a name that is not text, and gets "call_unknown", "{}" and "" instead.
  responses_stream_events(calls, counting_ids(), out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(
      out[0],
      R"(data: {"item":{"arguments":"","call_id":"call_1","name":"a","type":"function_call"},"output_index":0,"type":"response.output_item.added"})");
  EXPECT_EQ(
      out[1],
      R"(data: {"arguments":"{}","call_id":"call_1","name":"a","type":"response.function_call_arguments.done"})");
  EXPECT_EQ(
      out[3],
      R"(data: {"arguments":"{}","call_id":"call_unknown","name":"","type":"response.function_call_arguments.done"})");
  EXPECT_TRUE(std::regex_match(
      out[4],
      std::regex(
          R"re(data: \{"response":\{"id":"resp_0{31}1","object":"response","output":\[.*\],"status":"completed"\},"type":"response.completed"\})re")))
      << out[4];
  out.clear();
  // A value that is not an array gives no lines, not even the completed event.
  responses_stream_events(Json::object(), counting_ids(), out);
  EXPECT_TRUE(out.empty());
}

TEST(CloseAgentStream, OneEndMarker) {
  AgentStreamState state = make_state(true, false);
  // Nothing is held, so closing adds no content before the marker.
  EXPECT_EQ(close_agent_stream(state, false), std::vector<std::string>{"data: [DONE]"});
  EXPECT_TRUE(close_agent_stream(state, true).empty());
}

}  // namespace
}  // namespace zurera
