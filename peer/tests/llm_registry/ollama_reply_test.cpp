// The reply of an OpenAI-compatible (fake) server to a peer's Ollama chat,
// through the registry's forward: turned into Ollama chat lines or the whole
// Ollama object, or passed on byte for byte; a broken reply ends without a
// final line.
#include "llm_registry/ollama_reply.hpp"

#include <gtest/gtest.h>

#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/no_event_streams.hpp"
#include "peer/tests/support/one_server_registry.hpp"
#include "platform/runtime/runtime.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeLlmKind;
using test::FakeLlmServer;
using test::FakePiece;
using test::FakeReply;

std::string chunk(const std::string& content) {
  return "data: " + json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

const std::string kUsage =
    "data: " +
    json{{"choices", json::array()},
         {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}}}}
        .dump() +
    "\n\n";

struct Pulled {
  std::string text;
  std::optional<std::string> error;
};

class OllamaReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llm.set_models({test::FakeModel{.name = "qwen.gguf", .loaded = true}});
    auto made = runtime.block_on(test::one_server_registry(llm, "vllm"));
    ASSERT_TRUE(made) << made.error();
    registry = *made;
  }

  // The forwarded request's reply through the stream, pulled to its end.
  Pulled pull(const std::string& path, json body) {
    return runtime.block_on(
        [](SharedLlmRegistry registry, std::string path, json body) -> boost::asio::awaitable<Pulled> {
          Pulled out;
          auto forwarded = co_await forward_chat_completion(*registry, path, "qwen.gguf", body);
          if (!forwarded) {
            out.error = forwarded.error();
            co_return out;
          }
          OllamaReplyStream stream(std::move(*forwarded), "qwen.gguf");
          for (;;) {
            auto piece = co_await stream.next_piece();
            if (!piece) {
              out.error = piece.error();
              co_return out;
            }
            if (!*piece) co_return out;
            out.text += **piece;
          }
        }(registry, path, std::move(body)));
  }

  FakeLlmServer llm{FakeLlmKind::openai};
  SharedLlmRegistry registry;
  platform::runtime::Runtime runtime{1};
};

TEST_F(OllamaReplyTest, AnEventStreamBecomesOllamaChatLines) {
  const std::string content = R"({"done":false,"message":{"content":)";
  const std::string tail = R"(,"role":"assistant"},"model":"qwen.gguf"})";
  // The final line carries an empty message, as Ollama's own does: clients read
  // every line's message.
  const std::string with_counts =
      R"({"done":true,"eval_count":7,"message":{"content":"","role":"assistant"},"model":"qwen.gguf",)"
      R"("prompt_eval_count":11})";
  const std::string without_counts =
      R"({"done":true,"message":{"content":"","role":"assistant"},"model":"qwen.gguf"})";
  const struct {
    const char* name;
    std::string content_type;
    std::vector<std::string> pieces;
    std::string lines;
  } cases[] = {
      {"usage chunk, then [DONE]",
       "text/event-stream",
       {chunk("hel"), chunk("lo"), kUsage, "data: [DONE]\n\n"},
       content + "\"hel\"" + tail + "\n" + content + "\"lo\"" + tail + "\n" + with_counts + "\n"},
      {"a charset parameter, no [DONE]",
       "text/event-stream; charset=utf-8",
       {chunk("a")},
       content + "\"a\"" + tail + "\n" + without_counts + "\n"},
      {"lines after [DONE] in the same piece",
       "text/event-stream",
       {"data: [DONE]\n" + chunk("late")},
       content + "\"late\"" + tail + "\n" + without_counts + "\n"},
      {"role and finish chunks give nothing",
       "text/event-stream",
       {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", "data: [DONE]\n\n"},
       without_counts + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<FakePiece> pieces;
    for (const auto& piece : c.pieces) pieces.push_back({piece});
    llm.fail_path("/v1/chat/completions", FakeReply::chunked(200, c.content_type, pieces));
    const Pulled got = pull("/api/chat", json{{"stream", true}});
    EXPECT_FALSE(got.error) << c.name << ": " << got.error.value_or("");
    EXPECT_EQ(got.text, c.lines) << c.name;
  }
  // The server got a chat completion under the name without ".gguf".
  EXPECT_EQ(llm.requests().back().path, "/v1/chat/completions");
  EXPECT_EQ(json::parse(llm.requests().back().body)["model"], "qwen");
}

// A reply that calls itself an event stream but carries no event is no
// answer: the stream fails with the reason and writes no final line, so that
// the other peer's client is not handed an empty reply as a whole one.
TEST_F(OllamaReplyTest, AnEventStreamWithoutEventsIsAFailure) {
  for (const auto& c : test::no_event_streams()) {
    std::vector<FakePiece> pieces;
    for (const auto& piece : c.pieces) pieces.push_back({piece});
    llm.fail_path("/v1/chat/completions", FakeReply::chunked(200, "text/event-stream", pieces));
    const Pulled got = pull("/api/chat", json{{"stream", true}});
    EXPECT_EQ(got.error, "LLM server stream carried no event") << c.name;
    EXPECT_EQ(got.text, "") << c.name;
    // A streamed chat completion passes as it comes, and fails at its end all the same.
    const Pulled passed = pull("/v1/chat/completions", json{{"stream", true}});
    EXPECT_EQ(passed.error, "LLM server stream carried no event") << c.name;
  }
  // A streamed Ollama reply that passes on is watched the same way: without
  // one JSON line it is no answer.
  for (const bool json_line : {false, true}) {
    const std::string body = json_line ? "data: zzz\n{\"done\":true}\n" : "data: zzz\ndata: zzz";
    llm.fail_path("/api/generate", FakeReply::chunked(200, "application/x-ndjson", {{body}}));
    const Pulled generated = pull("/api/generate", json{{"prompt", "hi"}});
    EXPECT_EQ(generated.error, json_line
                                   ? std::nullopt
                                   : std::optional<std::string>("LLM server stream carried no JSON line"));
    EXPECT_EQ(generated.text, body);
  }
  // Junk after a chat event is no such stream: the reply stands, byte for byte.
  const std::string after = chunk("hi") + "data: zzz\n\n" + kUsage + "data: [DONE]\n\n";
  llm.fail_path("/v1/chat/completions", FakeReply::chunked(200, "text/event-stream", {{after}}));
  const Pulled passed = pull("/v1/chat/completions", json{{"stream", true}});
  EXPECT_FALSE(passed.error) << *passed.error;
  EXPECT_EQ(passed.text, after);
  const Pulled converted = pull("/api/chat", json{{"stream", true}});
  EXPECT_FALSE(converted.error) << *converted.error;
  EXPECT_NE(converted.text.find(R"("content":"hi")"), std::string::npos) << converted.text;
  EXPECT_NE(converted.text.find(R"({"done":true,"eval_count":7)"), std::string::npos) << converted.text;
}

// A provider's chat completion, and the one it turns an Ollama chat into,
// carry the usage option of the peers' shaping; a strict server that refuses
// that member by name, with a 400 or a 422 of any common form, gets the chat
// once more without it. Only that refusal is retried, and only for the option
// as the shaping writes it: a client's own option gets the server's answer.
TEST_F(OllamaReplyTest, AStrictServerGetsTheChatAgainWithoutTheUsageOption) {
  const json usage_asked = {{"include_usage", true}};
  const json own_options = {{"continuous_usage_stats", true}, {"include_usage", true}};
  const std::string ollama_line = R"({"done":false,"message":{"content":"hello")";
  const std::string event = R"({"content":"hello"})";
  const struct {
    const char* name;
    test::FakeRefusal style;
    std::vector<std::string> refused;
    const char* path;
    json options;                    // the request's "stream_options"
    std::string answer;              // what the reply carries; empty: refused
    std::vector<json> sent_options;  // "stream_options" of each request the server saw (null: none)
  } cases[] = {
      {"400",
       test::FakeRefusal::openai,
       {"stream_options"},
       "/api/chat",
       usage_asked,
       ollama_line,
       {usage_asked, json()}},
      {"422, FastAPI",
       test::FakeRefusal::pydantic,
       {"stream_options"},
       "/api/chat",
       usage_asked,
       ollama_line,
       {usage_asked, json()}},
      {"422, axum",
       test::FakeRefusal::axum,
       {"stream_options"},
       "/api/chat",
       usage_asked,
       ollama_line,
       {usage_asked, json()}},
      {"another member",
       test::FakeRefusal::pydantic,
       {"messages"},
       "/api/chat",
       usage_asked,
       "",
       {usage_asked}},
      {"a chat completion, 422 FastAPI",
       test::FakeRefusal::pydantic,
       {"stream_options"},
       "/v1/chat/completions",
       usage_asked,
       event,
       {usage_asked, json()}},
      {"a chat completion, 400",
       test::FakeRefusal::openai,
       {"stream_options"},
       "/v1/chat/completions",
       usage_asked,
       event,
       {usage_asked, json()}},
      {"a chat completion, another member",
       test::FakeRefusal::pydantic,
       {"messages"},
       "/v1/chat/completions",
       usage_asked,
       "",
       {usage_asked}},
      {"a chat completion, the client's own option",
       test::FakeRefusal::pydantic,
       {"stream_options"},
       "/v1/chat/completions",
       own_options,
       "",
       {own_options}},
  };
  for (const auto& c : cases) {
    llm.refuse_members(c.refused, c.style);
    const std::size_t before = llm.requests().size();
    const json shaped = {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                         {"stream", true},
                         {"stream_options", c.options}};
    const Pulled got = pull(c.path, shaped);
    if (!c.answer.empty()) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error.value_or("");
      EXPECT_NE(got.text.find(c.answer), std::string::npos) << c.name << ": " << got.text;
    } else {
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_TRUE(got.error->starts_with("upstream 4")) << c.name << ": " << *got.error;
    }
    std::vector<json> options;
    const auto seen = llm.requests();
    for (std::size_t i = before; i < seen.size(); ++i) {
      options.push_back(json::parse(seen[i].body).value("stream_options", json()));
    }
    EXPECT_EQ(options, c.sent_options) << c.name;
  }
}

TEST_F(OllamaReplyTest, AWholeReplyBecomesOneOllamaObject) {
  const Pulled got = pull("/api/chat", json{{"stream", false}});
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_FALSE(got.text.ends_with("\n"));
  const json reply = json::parse(got.text);
  EXPECT_EQ(reply["message"], (json{{"content", "hello"}, {"role", "assistant"}}));
  EXPECT_EQ(reply["done"], true);
  EXPECT_EQ(reply["model"], "qwen.gguf");
  EXPECT_EQ(reply["prompt_eval_count"], test::kFakePromptTokens);
  EXPECT_EQ(reply["eval_count"], test::kFakeCompletionTokens);
  EXPECT_TRUE(reply.contains("created_at"));

  // A body that is not JSON is a failure, not an empty answer.
  llm.fail_path("/v1/chat/completions", FakeReply::text(200, "not json", ""));
  const Pulled broken = pull("/api/chat", json{{"stream", false}});
  ASSERT_TRUE(broken.error);
  EXPECT_TRUE(broken.error->starts_with("LLM server reply is not JSON: unexpected character"))
      << *broken.error;
  EXPECT_EQ(broken.text, "");
}

// A whole reply that passes on is checked before any of it leaves, whatever
// its content type: an error page with status 200 is a failure, not an answer.
TEST_F(OllamaReplyTest, AWholeReplyThatPassesOnMustBeJson) {
  const std::string whole = FakeLlmServer::whole_chat("qwen", "hi", std::nullopt);
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    bool answer;
  } cases[] = {
      {"JSON", "application/json", whole, true},
      {"JSON sent as text", "text/plain", whole, true},
      {"an HTML page", "text/html; charset=utf-8", "<html>Bad gateway</html>", false},
      {"an HTML page without a type", "", "<html>Bad gateway</html>", false},
      {"an empty body", "text/plain", "", false},
  };
  for (const auto& c : cases) {
    llm.fail_path("/v1/chat/completions", FakeReply::text(200, c.body, c.content_type));
    const Pulled got = pull("/v1/chat/completions", json{{"stream", false}});
    if (c.answer) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error.value_or("");
      EXPECT_EQ(got.text, c.body) << c.name;
    } else {
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_TRUE(got.error->starts_with("LLM server reply is not JSON: ")) << c.name << ": " << *got.error;
      EXPECT_EQ(got.text, "") << c.name;
    }
  }
}

TEST_F(OllamaReplyTest, OtherRequestsPassUnchangedAndABrokenReplyHasNoFinalLine) {
  const std::string sse = FakeLlmServer::sse_chat("qwen", "price \xE2\x82\xAC");
  const auto split = sse.find("\xE2\x82\xAC") + 1;
  llm.set_chat_pieces({sse.substr(0, split), sse.substr(split)});
  const Pulled passed = pull("/v1/chat/completions", json{{"stream", true}});
  ASSERT_FALSE(passed.error) << *passed.error;
  EXPECT_EQ(passed.text, sse);

  llm.set_chat_pieces({chunk("part")}, true);
  const Pulled cut = pull("/api/chat", json{{"stream", true}});
  EXPECT_TRUE(cut.error);
  EXPECT_EQ(cut.text, R"({"done":false,"message":{"content":"part","role":"assistant"},"model":"qwen.gguf"})"
                      "\n");
}

}  // namespace
}  // namespace zurera
