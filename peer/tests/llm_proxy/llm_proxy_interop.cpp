// The official OpenAI client (npm "openai", installed into the build tree by
// scripts/npm-deps) against the local port in front of
// fake LLM servers and a fake swarm manager.
#include <gtest/gtest.h>

#include <thread>

#include "peer/tests/support/node_driver.hpp"
#include "peer/tests/support/proxy_fixture.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeProxyManager;

// Each test hands the official client one named phase at a time, pointed at the base URL of the
// fixture's local port, and compares the JSON the driver returns step by step. The main phase
// covers local and network models while setup is complete; clearing the setup flag and running a
// second phase then shows the refusals. The strict phase needs the fake OpenAI server told what to
// refuse before the client starts. Both tests finish by reading the usage rows their calls left.
// gtest builds a new fixture for each test, so a cleared flag or a refusal does not reach the
// other one.
class OpenAiClientInterop : public ::testing::Test {
 protected:
  // Runs one phase of the client driver; its JSON result.
  json run_client(const std::string& phase) {
    return test::run_node_driver("openai-client", fx.base_url(), phase);
  }

  test::ProxyFixture fx;
};

// The steps compare this as a whole object, so an extra or missing member in a reply's usage fails
// as surely as a wrong count.
const json kUsage = {{"prompt_tokens", test::kFakePromptTokens},
                     {"completion_tokens", test::kFakeCompletionTokens},
                     {"total_tokens", test::kFakePromptTokens + test::kFakeCompletionTokens}};
// The arguments are a JSON text inside a string, not an object: a reply that spaces or orders them
// differently does not compare equal.
const json kCall = {{"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}};

TEST_F(OpenAiClientInterop, TheOfficialClientWorksThroughTheProxy) {
  const json r = run_client("main");
  // The spelled-out reference return type matters: a deduced one would copy the JSON. The
  // references kept below point into r, which lives to the end of the test.
  const auto value = [&](const char* step) -> const json& { return test::step_value(r, step); };
  const auto failure = [&](const char* step) -> const json& { return test::step_failure(r, step); };

  EXPECT_EQ(value("chat_whole"), (json{{"content", "hello"}, {"usage", kUsage}}));
  EXPECT_EQ(value("chat_whole_ollama")["content"], "hello");
  EXPECT_EQ(value("chat_stream"), (json{{"text", "hello"}, {"usage", kUsage}, {"calls", json::array()}}));
  EXPECT_EQ(value("chat_stream_ollama")["text"], "hello");
  EXPECT_EQ(value("chat_stream_helper")["content"], "hello");
  EXPECT_EQ(value("chat_tools_whole"), (json{{"finish", "tool_calls"}, {"call", kCall}}));
  EXPECT_EQ(value("chat_tools_stream_helper"), (json{{"finish", "tool_calls"}, {"call", kCall}}));

  EXPECT_EQ(value("responses_whole"),
            (json{{"object", "response"}, {"status", "completed"}, {"text", "hello"}}));
  EXPECT_EQ(value("responses_tools_whole"), kCall);
  // The first and last event types are pinned; what comes between them is left open.
  const json& raw = value("responses_stream_raw");
  EXPECT_EQ(raw["text"], "hello");
  EXPECT_EQ(raw["types"].front(), "response.created");
  EXPECT_EQ(raw["types"].back(), "response.completed");
  const json& helper = value("responses_stream_helper");
  EXPECT_EQ(helper["deltas"], "hello");
  EXPECT_EQ(helper["text"], "hello");
  EXPECT_EQ(helper["status"], "completed");
  EXPECT_EQ(helper["usage"]["total_tokens"], test::kFakePromptTokens + test::kFakeCompletionTokens);
  EXPECT_EQ(value("responses_tools_stream_helper"), kCall);

  // Arrays compare in order, so this fixes the sequence too: the models of local servers, then the
  // cluster's, then the swarm's.
  EXPECT_EQ(value("models"), json::parse(R"([{"id":"llama-local","owned_by":"ollama"},
      {"id":"gpt-local","owned_by":"vllm"},{"id":"only-cluster","owned_by":"cluster"},
      {"id":"remote-chat","owned_by":"swarm"},{"id":"remote-error","owned_by":"swarm"},
      {"id":"remote-silent","owned_by":"swarm"},{"id":"remote-unserved","owned_by":"swarm"}])"));
  for (const char* step : {"raw_chat_stream", "raw_chat_stream_done_sent"}) {
    EXPECT_EQ(value(step), (json{{"status", 200}, {"type", "text/event-stream"}, {"done", 1}})) << step;
  }

  EXPECT_EQ(value("remote_whole")["content"], FakeProxyManager::kReplyText);
  EXPECT_EQ(value("remote_stream")["text"], FakeProxyManager::kReplyText);
  EXPECT_EQ(value("remote_responses_stream")["text"], FakeProxyManager::kReplyText);
  EXPECT_EQ(failure("remote_error_whole")["status"], 502);
  // The left operand is a std::string so that + joins the texts.
  EXPECT_EQ(failure("remote_error_whole")["message"], std::string("502 ") + FakeProxyManager::kErrorText);
  // A failed stream is judged by its error text, where the whole reply above is judged by its 502
  // and its message.
  EXPECT_EQ(failure("remote_error_stream")["error"], FakeProxyManager::kErrorText);
  EXPECT_EQ(failure("remote_silent_stream")["error"], kRemoteReplyTimeoutText);
  EXPECT_EQ(failure("no_model")["message"], "400 model is required");
  EXPECT_EQ(failure("unknown_model")["message"], "502 No network advertises model nope for p2p_mode Both");

  // Local replies were recorded as "local" transactions of this peer.
  const auto rows = fx.transactions();
  // Without this check an empty list would let the loop below pass without testing a row.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    EXPECT_EQ(row.role, "local");
    EXPECT_EQ(row.consumer_peer_id, test::kFixturePeerId);
  }

  // This has to follow the main phase, whose steps need setup complete. The proxy already running
  // must notice the change, as nothing restarts it.
  fx.state->setup_complete->store(false);
  const json setup = run_client("setup");
  for (const char* step : {"chat_before_setup", "models_before_setup"}) {
    EXPECT_FALSE(setup[step]["ok"].get<bool>()) << step;
    EXPECT_EQ(setup[step]["message"], "503 Setup not complete — open the web UI at /") << step;
  }
}

// A strict server (FastAPI's 422 for a member it does not know) answers the
// streams of applications that never asked for the usage; their usage is
// recorded as zero. An application that asks for the usage itself gets the
// server's refusal.
TEST_F(OpenAiClientInterop, AStrictServerAnswersStreamsThatDidNotAskForTheUsage) {
  fx.openai.refuse_members({"stream_options"}, test::FakeRefusal::pydantic);
  json r = run_client("strict");
  // Wraps a value in the form the driver gives a successful step, so one comparison checks both
  // the success and its result.
  const auto answered = [](json value) { return json{{"ok", true}, {"value", std::move(value)}}; };
  EXPECT_EQ(r["chat_stream"], answered({{"text", "hello"}, {"usage", nullptr}, {"calls", json::array()}}));
  EXPECT_EQ(r["chat_stream_helper"], answered({{"content", "hello"}}));
  EXPECT_EQ(r["responses_stream_helper"], answered({{"text", "hello"}}));
  const json& asked = r["chat_stream_usage_asked"];
  // A step without a status yields null here, which fails the comparison and prints the step.
  EXPECT_EQ(asked.value("status", json()), 422) << asked.dump();

  // Three of the four steps were answered, and those three make the rows; the refused one adds
  // none.
  const auto rows = fx.transactions_when(3);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row.total_tokens, 0) << row.model;
}

}  // namespace
}  // namespace zurera
