// The NDJSON relays of the Ollama routes: a real upstream stream (or a reply
// channel) in, the bytes a client receives out. Upstream replies are cut at
// odd places, inside multi-byte characters too, and compared byte for byte
// with the fixtures under peer/tests/data/ollama_chat.
#include <gtest/gtest.h>

#include "llm_proxy/ndjson_relay.hpp"
#include "llm_registry/ollama_chunks.hpp"
#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/support/no_event_streams.hpp"
#include "peer/tests/support/recording_writer.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using test::RecordingWriter;

// Compares the exact bytes, the abort flag and the usage that the relays leave behind for a given
// input. For upstream streams, a text is cut into pieces, a fake server sends them as one chunked
// reply, and relay() opens that reply and runs the chosen relay against a recording writer. Relays
// of a peer's reply read from a channel instead, which the test fills and closes before the relay
// starts, or leaves silent to reach the timeout. The last test needs no network and checks the
// conversion of a whole reply.
std::string ollama_fixture(const char* name) {
  return test::read_file(test::source_dir() / "peer/tests/data/ollama_chat" / name);
}

// The text cut every `step` bytes; step 0: at each given offset instead.
std::vector<std::string> cut_text(const std::string& text, std::size_t step,
                                  std::vector<std::size_t> at = {}) {
  // Ten bytes with step 4 give the offsets 4 and 8, so pieces of 4, 4 and 2. Stopping below the
  // size avoids an empty last piece when the step divides the length. Offsets passed in must
  // ascend, since to - from is unsigned and would wrap.
  if (step != 0) {
    for (std::size_t i = step; i < text.size(); i += step) at.push_back(i);
  }
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t to : at) {
    pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  // The rest after the last cut; with no offsets this is the whole text as one piece.
  pieces.push_back(text.substr(from));
  return pieces;
}

// Offsets that fall inside a multi-byte character (after its first byte).
std::vector<std::size_t> inside_characters(const std::string& text) {
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10. For C3 A9 the second byte matches, so the cut
    // falls between the two; a three-byte character gives two offsets and is spread over three
    // pieces.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) at.push_back(i);
  }
  return at;
}

// Converted turns server-sent events into Ollama chat lines; native passes the upstream bytes on
// as they are.
enum class Relay { converted, native };

class NdjsonRelayTest : public ::testing::Test {
 protected:
  struct Run {
    RecordingWriter writer;
    // Stays empty unless the relay calls its sink, which is how the tests tell no usage from a
    // usage of zero.
    std::optional<TokenUsage> usage;
  };

  // Serves the pieces at one path, then runs the relay on that reply until it ends, so the
  // returned Run is complete. Both kinds get the event stream content type, native NDJSON
  // included. With cut set, the fake server breaks the reply off after its pieces.
  Run relay(Relay kind, std::vector<std::string> pieces, bool cut = false) {
    std::vector<test::FakePiece> parts;
    for (auto& p : pieces) parts.push_back({std::move(p)});
    auto reply = test::FakeReply::chunked(200, "text/event-stream", std::move(parts));
    reply.cut = cut;
    upstream.on("POST", "/up", reply);
    Run run;
    // The coroutine takes its inputs as parameters, which live in its own frame, rather than as
    // captures, which live in the lambda object. The out reference stays valid because block_on
    // returns after the coroutine has finished with the local run.
    runtime.block_on([](std::string url, Relay k, Run& out) -> boost::asio::awaitable<void> {
      auto client = *http::Client::create();
      http::ClientRequest request{"POST", std::move(url), {}, "{}", {}};
      auto stream = co_await client.send_streamed(std::move(request));
      // A gtest ASSERT expands to a plain return, which a coroutine may not contain, so a failed
      // request is thrown instead.
      if (!stream) throw std::runtime_error(stream.error());
      UsageSink sink = [&out](TokenUsage u) { out.usage = u; };
      // One branch of the conditional is evaluated, so the stream is moved from once.
      auto producer = k == Relay::converted ? relay_sse_as_ollama_chat(std::move(*stream), "gpt-local", sink)
                                            : relay_native_stream(std::move(*stream), sink);
      co_await producer(out.writer);
    }(upstream.url("/up"), kind, run));
    return run;
  }

  // Declared before the server, so it is destroyed after it.
  platform::runtime::Runtime runtime{2};
  test::FakeHttpServer upstream;
};

TEST_F(NdjsonRelayTest, RepliesCutAnywhereGiveTheFixtureBytes) {
  const std::string sse = ollama_fixture("upstream.sse");
  const std::string converted = ollama_fixture("converted.ndjson");
  const std::string native = ollama_fixture("native.ndjson");
  // With an empty fixture the comparisons below could hold without a byte being relayed.
  ASSERT_FALSE(sse.empty());
  ASSERT_FALSE(native.empty());
  struct Case {
    const char* name;
    std::size_t step;
    bool inside;
  };
  // A step of 0 without inside leaves no offsets, so the text goes out whole; with inside set, the
  // offsets come from the text's multi-byte characters.
  const Case cases[] = {{"whole", 0, false},
                        {"every byte", 1, false},
                        {"every 7 bytes", 7, false},
                        {"every 61 bytes", 61, false},
                        {"inside every character", 0, true}};
  for (const Case& c : cases) {
    // The offsets are worked out for each text separately, since the same characters sit at other
    // positions in the two fixtures.
    auto to_ollama =
        relay(Relay::converted,
              cut_text(sse, c.step, c.inside ? inside_characters(sse) : std::vector<std::size_t>{}));
    EXPECT_EQ(to_ollama.writer.joined(), converted) << c.name;
    EXPECT_FALSE(to_ollama.writer.aborted) << c.name;
    // The count must not depend on where the pieces were cut, and both input forms must lead to
    // the same one: 5 and 3, with 8 as their sum.
    EXPECT_EQ(to_ollama.usage, (TokenUsage{5, 3, 8})) << c.name;
    // Even with one-byte pieces going in, the converting relay must write whole lines. The native
    // relay is not held to this, as it may pass a piece on as it came.
    for (const std::string& write : to_ollama.writer.writes) EXPECT_TRUE(write.ends_with('\n')) << c.name;

    auto passed =
        relay(Relay::native,
              cut_text(native, c.step, c.inside ? inside_characters(native) : std::vector<std::size_t>{}));
    EXPECT_EQ(passed.writer.joined(), native) << c.name;
    EXPECT_EQ(passed.usage, (TokenUsage{5, 3, 8})) << c.name;
  }
}

TEST_F(NdjsonRelayTest, StreamEndsAreConvertedWithoutLosingLines) {
  // Has no line end of its own, so each case below can choose how, or whether, the line is closed.
  const std::string hi = R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}]})";
  const std::string hi_line =
      R"({"done":false,"message":{"content":"hi","role":"assistant"},"model":"gpt-local"})"
      "\n";
  // The final line when no usage was seen: done is true, the content is empty, and the two count
  // members are left out rather than set to zero.
  const std::string plain_end =
      R"({"done":true,"message":{"content":"","role":"assistant"},"model":"gpt-local"})"
      "\n";
  // Text and counts share one event. The text must come out as its own line first, then the final
  // line with eval_count 2 and prompt_eval_count 1; the total of 3 appears in neither.
  const std::string with_text_and_usage =
      R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}],"usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // The final line belongs to the end of the stream, not to the end marker: text that follows
  // [DONE] is still converted and comes before it. A carriage return ends a line alone or together
  // with a line feed, even when a piece boundary splits the pair, so the last case yields two text
  // lines and no error from an empty one.
  const Case cases[] = {
      {"last line without a line feed", {hi}, hi_line + plain_end},
      {"no end marker", {hi + "\n\n"}, hi_line + plain_end},
      {"end marker without a line feed", {hi + "\n\ndata: [DONE]"}, hi_line + plain_end},
      {"lines after the end marker in the same piece", {"data: [DONE]\n" + hi + "\n"}, hi_line + plain_end},
      {"text beside a usage is kept",
       {with_text_and_usage + "\n"},
       hi_line +
           R"({"done":true,"eval_count":2,"message":{"content":"","role":"assistant"},"model":"gpt-local",)"
           R"("prompt_eval_count":1})"
           "\n"},
      {"zero usage is no usage",
       {R"(data: {"choices":[],"usage":{"completion_tokens":0,"prompt_tokens":0}})"
        "\n"},
       plain_end},
      // After an event (a stream of these alone carried none: no answer).
      {"not JSON, other fields, comments",
       {hi + "\ndata: {oops\n: ping\nid: 4\nretry: 10\n\n"},
       hi_line + plain_end},
      {"a line ended by a carriage return alone, then an event",
       {"{ not an event\r" + hi + "\r\n"},
       hi_line + plain_end},
      {"carriage return and line feed in two pieces",
       {hi + "\r", "\n" + hi + "\r\r"},
       hi_line + hi_line + plain_end},
  };
  for (const Case& c : cases) {
    auto run = relay(Relay::converted, c.pieces);
    EXPECT_EQ(run.writer.joined(), c.expected) << c.name;
    // A stream that ended normally reports a usage to the sink even when the server sent none or
    // zeros; the numbers are not checked here.
    EXPECT_TRUE(run.usage) << c.name;
  }
}

// A server that calls its reply an event stream but sends no event (a word,
// 10 MB without a line end, a JSON error, only comments) gave no answer: the
// client gets an error line that says so, then the cut; no final line, no usage.
TEST_F(NdjsonRelayTest, AnEventStreamWithoutEventsEndsWithAnErrorLine) {
  for (const auto& c : test::no_event_streams()) {
    auto run = relay(Relay::converted, c.pieces);
    EXPECT_EQ(run.writer.joined(), R"({"error":"LLM server stream carried no event"})"
                                   "\n")
        << c.name;
    // The line alone would look like a normal end to a client that reads until the connection
    // closes, so the abort is required as well.
    EXPECT_TRUE(run.writer.aborted) << c.name;
    EXPECT_FALSE(run.usage) << c.name;
  }
}

TEST_F(NdjsonRelayTest, BrokenUpstreamCutsTheReplyWithoutUsage) {
  for (Relay kind : {Relay::converted, Relay::native}) {
    // One complete event arrives before the connection breaks, so the relay has already passed
    // something on when it meets the failure. The native relay gets the same bytes, as it does not
    // need them to be NDJSON.
    auto run = relay(kind, {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"}, /*cut=*/true);
    EXPECT_TRUE(run.writer.aborted);
    EXPECT_FALSE(run.usage);
    // A final line here would let the client take a broken reply for a finished one.
    EXPECT_EQ(run.writer.joined().find(R"("done":true)"), std::string::npos);
  }
}

TEST_F(NdjsonRelayTest, PeerFailuresEndTheRemoteBodyWithAnEscapedErrorLine) {
  // Holds a quote, a line feed, something that looks like an object, and a closing backslash. Left
  // unescaped, the line feed would start a second line that a client parses as a reply of its own,
  // and the backslash would swallow the closing quote.
  const std::string nasty = "peer said \"no\"\n{\"injected\":true}\\";
  const std::string nasty_line = R"({"error":"peer said \"no\"\n{\"injected\":true}\\"})"
                                 "\n";
  struct Case {
    const char* name;
    std::vector<ProxyReplyItem> items;
    std::string expected;
  };
  // An error that arrives inside a line needs a line feed first, so the half line {"a": ends and
  // the error stands on a line of its own; after a whole line none is added. The error is the end,
  // so the late chunk is dropped. The last case splits one character, C3 A9, over two chunks, and
  // the relay must not touch it.
  const Case cases[] = {
      {"after whole lines",
       {ProxyReplyItem::chunk("{\"a\":1}\n"), ProxyReplyItem::error(nasty)},
       "{\"a\":1}\n" + nasty_line},
      {"inside a line",
       {ProxyReplyItem::chunk("{\"a\":"), ProxyReplyItem::error(nasty)},
       "{\"a\":\n" + nasty_line},
      {"nothing after the error",
       {ProxyReplyItem::error(nasty), ProxyReplyItem::chunk("late\n")},
       nasty_line},
      {"pieces pass unchanged",
       {ProxyReplyItem::chunk("{\"a\""), ProxyReplyItem::chunk(":\"\xC3"),
        ProxyReplyItem::chunk("\xA9\"}\n")},
       "{\"a\":\"\xC3\xA9\"}\n"},
  };
  for (const Case& c : cases) {
    auto channel = make_proxy_reply_channel(runtime.executor());
    // The items are queued before anything reads them, so the channel has to hold a case's two or
    // three items without a reader. Each is copied by the loop because sending moves it away while
    // the table is const.
    for (ProxyReplyItem item : c.items) ASSERT_TRUE(runtime.block_on(channel.sender.send(std::move(item))));
    // Closing the sending side is what ends the relay after the last item, well before its ten
    // seconds are up. The case without an error shows that this counts as a normal end: no error
    // line is added.
    channel.sender.reset();
    RecordingWriter writer;
    runtime.block_on(
        relay_native_remote_stream(std::move(channel.receiver), "m", std::chrono::seconds(10))(writer));
    EXPECT_EQ(writer.joined(), c.expected) << c.name;
  }

  // The sender is kept open this time, so the relay sees neither an item nor a close, and its 20
  // ms limit is what ends it.
  auto silent = make_proxy_reply_channel(runtime.executor());
  RecordingWriter writer;
  runtime.block_on(
      relay_native_remote_stream(std::move(silent.receiver), "m", std::chrono::milliseconds(20))(writer));
  EXPECT_EQ(writer.joined(), R"({"error":"Timed out waiting for the remote peer's reply"})"
                             "\n");
  // The relay has let go of its receiver, so the send reports false and a late producer learns
  // that nobody reads any more.
  EXPECT_FALSE(runtime.block_on(silent.sender.send(ProxyReplyItem::chunk("late"))));
}

TEST(OllamaWholeReply, CarriesContentAndCountsOnlyWhenPresent) {
  const Json with_usage = Json::parse(
      R"({"choices":[{"message":{"content":"Grüße","role":"assistant"}}],"usage":{"completion_tokens":7,"prompt_tokens":11}})");
  Json reply = Json::parse(ollama_whole_chat_reply(with_usage, "qwen.gguf"));
  // The time differs on each run, so its type and its UTC ending are checked and the member is
  // then removed before the exact comparison.
  ASSERT_TRUE(reply["created_at"].is_string());
  const std::string created = reply["created_at"];
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  reply.erase("created_at");
  EXPECT_EQ(reply,
            Json::parse(R"({"done":true,"eval_count":7,"message":{"content":"Grüße","role":"assistant"},
                                   "model":"qwen.gguf","prompt_eval_count":11})"));
  // No object at all, no choice, and a content that is a number: each must give a regular final
  // reply with empty content and no counts, not an exception.
  for (const char* body : {"null", R"({"choices":[]})", R"({"choices":[{"message":{"content":5}}]})"}) {
    Json empty = Json::parse(ollama_whole_chat_reply(Json::parse(body), "m"));
    empty.erase("created_at");
    EXPECT_EQ(empty, Json::parse(R"({"done":true,"message":{"content":"","role":"assistant"},"model":"m"})"))
        << body;
  }
}

}  // namespace
}  // namespace zurera
