// The streamed reply relays: a real upstream stream (or a reply channel) in,
// the events a client receives out, one write per event.
#include <gtest/gtest.h>

#include "llm_proxy/stream_relay.hpp"
#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/agent_test_ids.hpp"
#include "peer/tests/support/recording_writer.hpp"
#include "peer/tests/support/sse_events.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using nlohmann::json;

using test::RecordingWriter;

// Gives one label per event so a whole stream can be compared as a list. An event that is a plain
// string, as the end marker is, stands for itself; an object without a "type" field, such as a
// chat completion chunk, is labelled "chunk".
std::vector<std::string> event_types(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const json& e : events)
    types.push_back(e.is_string() ? e.get<std::string>() : e.value("type", "chunk"));
  return types;
}

// Counts the marker as raw text wherever it stands, at a line start or not. Each search resumes
// one character after the last match, so the loop moves on and stops at npos.
std::size_t count_done(const std::string& body) {
  std::size_t n = 0;
  for (std::size_t at = body.find("data: [DONE]"); at != std::string::npos;
       at = body.find("data: [DONE]", at + 1))
    ++n;
  return n;
}

class RelayTest : public ::testing::Test {
 protected:
  // What one relayed stream left behind. The usage stays empty until the relay calls its usage
  // callback, so "nothing recorded" can be told apart from a recorded usage of zeros.
  struct LocalRun {
    RecordingWriter writer;
    std::optional<TokenUsage> usage;
  };

  // Serves the pieces from the fake upstream as one chunked event stream, opens that stream with a
  // real client and runs the relay over it into a recording writer. With cut set, the fake breaks
  // the reply off instead of finishing it.
  LocalRun run_local(std::vector<std::string> pieces, bool cut = false, RelaySettings settings = {}) {
    std::vector<test::FakePiece> parts;
    for (auto& p : pieces) parts.push_back({std::move(p)});
    auto reply = test::FakeReply::chunked(200, "text/event-stream", std::move(parts));
    reply.cut = cut;
    // Tests call this repeatedly with the same method and path, so the reply registered here has
    // to be the one the next request gets.
    upstream.on("POST", "/v1/chat/completions", reply);
    LocalRun result;
    auto client = *http::Client::create();
    // The coroutine lambda captures nothing and takes what it needs as parameters, which live in
    // the coroutine frame across its suspensions. The result goes in by reference, which holds
    // because this function reads it only after block_on returns.
    runtime.block_on(
        [](http::Client c, std::string url, RelaySettings s, LocalRun& out) -> boost::asio::awaitable<void> {
          http::ClientRequest request{"POST", std::move(url), {}, "{}", {}};
          auto stream = co_await c.send_streamed(std::move(request));
          // A stream that did not open has no value to move out below; throwing makes the test
          // fail with the client's own error text.
          if (!stream) throw std::runtime_error(stream.error());
          // The relay call only builds a producer; the stream is relayed when the producer is
          // awaited with a writer. The usage callback writes to the result, so the result must
          // outlive the producer.
          auto producer =
              relay_local_stream(std::move(*stream), std::move(s), [&out](TokenUsage u) { out.usage = u; });
          co_await producer(out.writer);
        }(client, upstream.url("/v1/chat/completions"), std::move(settings), result));
    return result;
  }

  // Declared before the fake server, so it is destroyed after it.
  platform::runtime::Runtime runtime{2};
  test::FakeHttpServer upstream;
};

// The keys stand in alphabetical order, the order nlohmann::json writes by default, so the exact
// text comparisons hold whether a line is passed through or parsed and written again.
const std::string kChunk = R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}],"id":"c1"})";
// Two usage reports with different numbers in every field: 1 + 2 = 3 here and 4 + 5 = 9 in the
// next. A test can therefore tell the later report (4, 5, 9) from the first one and from a sum (5,
// 7, 12).
const std::string kUsage1 =
    R"(data: {"choices":[],"usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})";
const std::string kUsage2 =
    R"(data: {"choices":[],"usage":{"completion_tokens":5,"prompt_tokens":4,"total_tokens":9}})";

// Runs the same checks over several framings of the upstream text: whatever line ends and piece
// borders come in, the client gets events closed by a blank line and a single end marker.
TEST_F(RelayTest, LocalStreamsGiveOneEventPerWriteAndOneEndMarker) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
    TokenUsage usage;
  };
  const std::string out_chunk = R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}],"id":"c1"})";
  // CRLF comes out as LF, a missing end marker is added, and a last line without a newline still
  // counts. In "split anywhere" the first piece is the nine characters up to the "c" of "choices",
  // and the marker itself is broken after "DO"; both lines must be joined again before they are
  // read.
  const Case cases[] = {
      {"lf", {kChunk + "\n\n" + "data: [DONE]\n\n"}, out_chunk + "\n\ndata: [DONE]\n\n", {}},
      {"crlf", {kChunk + "\r\n\r\ndata: [DONE]\r\n\r\n"}, out_chunk + "\n\ndata: [DONE]\n\n", {}},
      {"no end marker", {kChunk + "\n"}, out_chunk + "\n\ndata: [DONE]\n\n", {}},
      {"no final newline", {kChunk + "\ndata: [DONE]"}, out_chunk + "\n\ndata: [DONE]\n\n", {}},
      {"split anywhere",
       {kChunk.substr(0, 9), kChunk.substr(9) + "\n", "data: [DO", "NE]\n"},
       out_chunk + "\n\ndata: [DONE]\n\n",
       {}},
      {"later usage wins",
       {kUsage1 + "\n" + kUsage2 + "\n"},
       kUsage1 + "\n\n" + kUsage2 + "\n\ndata: [DONE]\n\n",
       {4, 5, 9}},
  };
  for (const Case& c : cases) {
    auto result = run_local(c.pieces);
    EXPECT_EQ(result.writer.joined(), c.expected) << c.name;
    EXPECT_EQ(count_done(result.writer.joined()), 1u) << c.name;
    EXPECT_FALSE(result.writer.aborted) << c.name;
    // Usage is recorded even when the upstream sent none; the cases with {} expect the default
    // value, not an absent one.
    ASSERT_TRUE(result.usage) << c.name;
    EXPECT_EQ(*result.usage, c.usage) << c.name;
    // The joined text alone could not show how it was divided, so each write is checked too. The
    // first and last position of "data:" differ as soon as two events share a write.
    for (const std::string& write : result.writer.writes) {
      EXPECT_TRUE(write.ends_with("\n\n")) << c.name;
      // One event per write: a data line, perhaps after blank separators.
      EXPECT_EQ(write.find("data:"), write.rfind("data:")) << c.name << ": " << write;
    }
  }
}

// Piece borders fall on bytes, not characters. Decoding each piece by itself would damage a
// character that straddles two of them, so the relay has to hold the bytes until the line is
// complete.
TEST_F(RelayTest, CharacterSplitBetweenPiecesArrivesWhole) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string line = R"(data: {"choices":[{"delta":{"content":")" + euro + R"("},"index":0}]})";
  // One byte past the start of the three-byte character: the first piece ends with E2 and the
  // second begins with 82 AC, neither of them valid UTF-8 alone.
  const std::size_t split = line.find(euro) + 1;
  auto result = run_local({line.substr(0, split), line.substr(split) + "\n"});
  EXPECT_EQ(result.writer.joined(), line + "\n\ndata: [DONE]\n\n");
}

// A reply that broke off must not look finished: the writer is aborted, no end marker is written,
// and neither usage nor a debug response is stored.
TEST_F(RelayTest, BrokenUpstreamCutsTheReplyWithoutRecords) {
  // The test keeps its own shared pointer to the store, so it can still look into it after the
  // relay has finished with the settings.
  auto debug = std::make_shared<AgentDebugStore>();
  RelaySettings settings;
  settings.debug = debug;
  // With tools on, the second chunk's text, which starts like a tool call and never closes, leaves
  // the relay with an unfinished call when the stream breaks.
  settings.has_tools = true;
  auto result =
      run_local({kChunk + "\n", R"(data: {"choices":[{"delta":{"content":"{\"name\":"},"index":0}]})"
                                "\n"},
                /*cut=*/true, settings);
  EXPECT_TRUE(result.writer.aborted);
  EXPECT_FALSE(result.usage);
  EXPECT_EQ(count_done(result.writer.joined()), 0u);
  EXPECT_FALSE(debug->snapshot().response);
}

// A failed write ends the relay: what the upstream still has to say is not written, and the usage
// callback does not run although the upstream did send a usage report.
TEST_F(RelayTest, ClientThatLeavesStopsTheRelayBeforeAnyRecord) {
  auto debug = std::make_shared<AgentDebugStore>();
  RelaySettings settings;
  settings.debug = debug;
  upstream.on("POST", "/v1/chat/completions",
              test::FakeReply::chunked(200, "text/event-stream", {{kChunk + "\n"}, {kUsage1 + "\n"}}));
  RecordingWriter writer;
  // The writer takes one event and refuses the next. The upstream reply has two, so the chunk gets
  // through and the usage event meets the failure.
  writer.fail_after = 1;
  bool recorded = false;
  runtime.block_on([](std::string url, RelaySettings s, RecordingWriter& w,
                      bool& rec) -> boost::asio::awaitable<void> {
    auto client = *http::Client::create();
    http::ClientRequest request{"POST", std::move(url), {}, "{}", {}};
    auto stream = co_await client.send_streamed(std::move(request));
    auto producer = relay_local_stream(std::move(*stream), std::move(s), [&rec](TokenUsage) { rec = true; });
    co_await producer(w);
  }(upstream.url("/v1/chat/completions"), settings, writer, recorded));
  EXPECT_EQ(writer.writes.size(), 1u);
  EXPECT_FALSE(recorded);
}

// An error item from the peer becomes an event of its own and does not end the stream; chunks that
// follow it are still relayed.
TEST_F(RelayTest, RemoteErrorsAreEscapedEventsAndTheRelayGoesOn) {
  auto channel = make_proxy_reply_channel(runtime.executor());
  auto sender = std::move(channel.sender);
  // The error arrives in the middle of a line: the first chunk stops after "choi". The relay must
  // keep that half aside, write the error at once and complete the line from the third item, so
  // the error comes out ahead of the chat event.
  for (ProxyReplyItem item : {ProxyReplyItem::chunk(kChunk.substr(0, 12)),
                              ProxyReplyItem::error("peer said \"no\"\n\ndata: [DONE]"),
                              ProxyReplyItem::chunk(kChunk.substr(12) + "\n")}) {
    ASSERT_TRUE(runtime.block_on(sender.send(std::move(item))));
  }
  // Dropping the last sender ends the reply. The three items already queued are still delivered
  // first, so the relay can start after this.
  sender.reset();
  RecordingWriter writer;
  auto producer = relay_remote_stream(std::move(channel.receiver), RelaySettings{}, std::chrono::seconds(10));
  runtime.block_on(producer(writer));
  // The quotes and newlines in the peer's text are escaped inside the JSON string. The "data:
  // [DONE]" it carries therefore stays on the error's own line and cannot act as an end marker;
  // the real one follows the chat event.
  EXPECT_EQ(writer.joined(), std::string(R"(data: {"error":"peer said \"no\"\n\ndata: [DONE]"})") + "\n\n" +
                                 kChunk + "\n\ndata: [DONE]\n\n");
  // FF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and the event stays
  // valid JSON.
  EXPECT_EQ(remote_error_event("bad \xFF"), "data: {\"error\":\"bad \xEF\xBF\xBD\"}");
}

TEST_F(RelayTest, SilentRemotePeerEndsTheStreamWithATimeoutEvent) {
  auto channel = make_proxy_reply_channel(runtime.executor());
  RecordingWriter writer;
  // The sender is still held by the channel, so the reply has not ended; only the 20 ms without an
  // item can finish this relay.
  auto producer =
      relay_remote_stream(std::move(channel.receiver), RelaySettings{}, std::chrono::milliseconds(20));
  runtime.block_on(producer(writer));
  // No chat event came: no end marker either.
  EXPECT_EQ(writer.joined(),
            std::string(R"(data: {"error":"Timed out waiting for the remote peer's reply"})") + "\n\n");
  // The relay let go of the channel: the late serving side learns it.
  EXPECT_FALSE(runtime.block_on(channel.sender.send(ProxyReplyItem::chunk("late"))));
}

// A peer's stream that carried no chat event is no answer however it ends:
// its data lines that are no JSON are not passed on, an end marker that came
// before any event neither, and it ends with the error (the peer's own, or
// the relay's when the peer gave none), without an end marker of the relay's.
TEST_F(RelayTest, ARemoteStreamWithoutAChatEventEndsWithAnErrorAndNoEndMarker) {
  const std::string no_event =
      std::string(R"(data: {"error":"LLM server stream carried no event"})") + "\n\n";
  struct Case {
    const char* name;
    std::vector<ProxyReplyItem> items;
    std::string expected;
  };
  // The first four cases carry no chat event. With a peer error only that error is written, not a
  // second one from the relay. The last case shows the other side of the rule: once a chat event
  // has passed, a line that is no JSON is passed on as it came, and the end marker is added.
  const std::vector<Case> cases = {
      {"nothing", {}, no_event},
      {"junk", {ProxyReplyItem::chunk("data: zzz\n\ndata: zzz\n\n")}, no_event},
      {"junk and the end marker", {ProxyReplyItem::chunk("data: zzz\n\ndata: [DONE]\n\n")}, no_event},
      {"junk and the peer's error",
       {ProxyReplyItem::chunk("data: zzz\n\n"), ProxyReplyItem::error("Provider error: no event")},
       std::string(R"(data: {"error":"Provider error: no event"})") + "\n\n"},
      {"junk after an event",
       {ProxyReplyItem::chunk(kChunk + "\n\ndata: zzz\n\n")},
       kChunk + "\n\ndata: zzz\n\ndata: [DONE]\n\n"},
  };
  for (const Case& c : cases) {
    auto channel = make_proxy_reply_channel(runtime.executor());
    auto sender = std::move(channel.sender);
    for (const ProxyReplyItem& item : c.items) ASSERT_TRUE(runtime.block_on(sender.send(item))) << c.name;
    // Ends the reply, so the relay sees a finished stream and not a silent peer, which would give
    // the timeout error instead.
    sender.reset();
    RecordingWriter writer;
    auto producer =
        relay_remote_stream(std::move(channel.receiver), RelaySettings{}, std::chrono::seconds(10));
    runtime.block_on(producer(writer));
    EXPECT_EQ(writer.joined(), c.expected) << c.name;
  }
}

// Responses mode: what a Responses-API client reads.
class ResponsesRelayTest : public RelayTest {
 protected:
  // Relays chat pieces with the Responses conversion on and returns the events parsed. Each stream
  // converted here is also checked for exactly one end marker, which comes back as the string
  // "[DONE]" after the JSON events.
  std::vector<json> responses_events(const std::vector<std::string>& pieces, bool tools) {
    RelaySettings settings;
    settings.responses_mode = true;
    settings.has_tools = tools;
    settings.source = test::counting_ids();
    auto result = run_local(pieces, false, settings);
    EXPECT_EQ(count_done(result.writer.joined()), 1u);
    return test::sse_data_events(result.writer.joined());
  }
};

// Plain text opens one message item with one content part, sends its deltas, then closes the part,
// the item and the response in that order. The indexes used below follow this list: 0 is created,
// 3 and 4 are the deltas, 5 the full text, 8 completed.
TEST_F(ResponsesRelayTest, TextBecomesTheResponsesEventSequence) {
  const auto events =
      responses_events(test::FakeLlmServer::sse_chat_events("m", "hello world", std::nullopt, true), false);
  EXPECT_EQ(event_types(events),
            (std::vector<std::string>{
                "response.created", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done", "response.output_item.done", "response.completed", "[DONE]"}));
  EXPECT_EQ(events[0]["response"]["status"], "in_progress");
  EXPECT_EQ(events[0]["response"]["model"], "m");
  EXPECT_EQ(events[3]["delta"], "hello ");
  EXPECT_EQ(events[5]["text"], "hello world");
  const json& done = events[8]["response"];
  EXPECT_EQ(done["id"], events[0]["response"]["id"]);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["output"][0]["content"][0]["text"], "hello world");
  // The chat counts return under the Responses names: prompt tokens as input, completion tokens as
  // output.
  EXPECT_EQ(done["usage"], (json{{"input_tokens", test::kFakePromptTokens},
                                 {"output_tokens", test::kFakeCompletionTokens},
                                 {"total_tokens", test::kFakePromptTokens + test::kFakeCompletionTokens}}));
  // The numbers run from 0 without gaps. The last event is left out because the end marker is a
  // string and has no fields.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["sequence_number"], i);
}

// With no text in the reply there is no message item and no content part: the call is output item
// 0, and its arguments arrive in two deltas before the done event.
TEST_F(ResponsesRelayTest, StructuredToolCallsBecomeFunctionCallItems) {
  const test::FakeToolCall call{"get_weather", R"({"city":"Oslo"})"};
  const auto events = responses_events(test::FakeLlmServer::sse_chat_events("m", "", call, false), true);
  EXPECT_EQ(event_types(events),
            (std::vector<std::string>{
                "response.created", "response.output_item.added", "response.function_call_arguments.delta",
                "response.function_call_arguments.delta", "response.function_call_arguments.done",
                "response.output_item.done", "response.completed", "[DONE]"}));
  const json& item = events[6]["response"]["output"][0];
  EXPECT_EQ(item["type"], "function_call");
  EXPECT_EQ(item["call_id"], "call_fake0");
  EXPECT_EQ(item["name"], "get_weather");
  EXPECT_EQ(item["arguments"], call.arguments);
}

// Some models write a tool call as JSON inside their text. With tools on, the relay splits "Sure:
// " from the object after it and reports a message item followed by a function call item.
TEST_F(ResponsesRelayTest, ToolCallWrittenAsTextFollowsThePrecedingText) {
  const std::string prose =
      R"(data: {"choices":[{"delta":{"content":"Sure: {\"name\":\"f\",\"arguments\":{\"a\":1}}"},"index":0}]})";
  const std::string stop = R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}]})";
  const auto events = responses_events({prose + "\n" + stop + "\ndata: [DONE]\n"}, true);
  const auto types = event_types(events);
  ASSERT_EQ(types.back(), "[DONE]");
  EXPECT_EQ(types[types.size() - 2], "response.completed");
  EXPECT_EQ(std::count(types.begin(), types.end(), "response.completed"), 1);
  // The event before the end marker is response.completed, as checked above, and carries the whole
  // output.
  const json& output = events[events.size() - 2]["response"]["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["content"][0]["text"], "Sure: ");
  EXPECT_EQ(output[1]["type"], "function_call");
  EXPECT_EQ(output[1]["name"], "f");
  // The call's item comes after the message item, and its arguments event says where it is.
  for (const json& e : events) {
    // The end marker is a string, and value() on a JSON value that is not an object throws.
    if (!e.is_object()) continue;
    const std::string type = e.value("type", "");
    const bool call_added = type == "response.output_item.added" && e["item"]["type"] == "function_call";
    if (call_added || type == "response.function_call_arguments.done") {
      EXPECT_EQ(e["output_index"], 1) << type;
    }
  }
}

}  // namespace
}  // namespace zurera
