// The official Ollama client (npm "ollama", installed into the build tree by
// scripts/npm-deps) against the local port in front of a fake Ollama server, a
// fake OpenAI-compatible server and a fake swarm manager.
#include <gtest/gtest.h>

// Designated initialisers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "peer/tests/support/node_driver.hpp"
#include "peer/tests/support/proxy_fixture.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeProxyManager;

class OllamaClientInterop : public ::testing::Test {
 protected:
  // Runs one phase of the client driver; its JSON result.
  json run_client(const std::string& phase) {
    return test::run_node_driver("ollama-client", fx.base_url(), phase);
  }

  test::ProxyFixture fx;
};

TEST_F(OllamaClientInterop, TheOfficialClientWorksThroughTheProxy) {
  const json r = run_client("main");
  const auto value = [&](const char* step) -> const json& { return test::step_value(r, step); };
  const auto failure = [&](const char* step) -> const json& { return test::step_failure(r, step); };

  const json answered = {{"text", "hello"}, {"done", true}, {"eval_count", test::kFakeCompletionTokens}};
  for (const char* step :
       {"chat_whole_gpt-local", "chat_whole_llama-local", "generate_whole", "generate_stream"}) {
    EXPECT_EQ(value(step), answered) << step;
  }
  // A streamed chat's last part carries a message, empty, whatever server answered.
  json streamed = answered;
  streamed["last_message"] = {{"role", "assistant"}, {"content", ""}};
  for (const char* step : {"chat_stream_gpt-local", "chat_stream_llama-local"}) {
    EXPECT_EQ(value(step), streamed) << step;
  }
  EXPECT_EQ(value("chat_remote_stream")["text"], FakeProxyManager::kReplyText);
  EXPECT_EQ(failure("chat_remote_error")["message"], FakeProxyManager::kErrorText);

  EXPECT_EQ(value("embed"), json::parse("[[0.25,-0.5,1]]"));
  EXPECT_EQ(failure("embed_openai")["status"], 501);
  EXPECT_EQ(failure("embed_openai")["message"], "This endpoint requires an Ollama backend");
  EXPECT_EQ(failure("embed_unknown")["status"], 404);
  EXPECT_EQ(failure("embed_unknown")["message"], "No attached server hosts model 'nope'");

  EXPECT_EQ(value("show"), json::parse(R"(["completion"])"));
  EXPECT_EQ(value("show_remote"), "remote");
  EXPECT_EQ(value("list"),
            json::parse(R"(["llama-local","gpt-local","only-cluster","remote-chat","remote-error",
                                           "remote-silent","remote-unserved"])"));
  EXPECT_EQ(value("version"), "0.6.0");

  EXPECT_EQ(failure("delete_openai")["status"], 501);
  value("delete");
  EXPECT_EQ(fx.ollama.requests().back().method, "DELETE");

  // A server that refuses the DELETE method gets the deletion as a POST.
  fx.ollama.set_models({test::FakeModel{.name = "llama-local"}});
  fx.ollama.allow_delete_method(false);
  const json again = run_client("delete");
  EXPECT_TRUE(again["delete_after_405"]["ok"].get<bool>()) << again.dump();
  const auto seen = fx.ollama.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].method, "DELETE");
  EXPECT_EQ(seen.back().method, "POST");

  fx.state->setup_complete->store(false);
  const json setup = run_client("setup");
  for (const char* step : {"chat_before_setup", "list_before_setup"}) {
    EXPECT_FALSE(setup[step]["ok"].get<bool>()) << step;
    EXPECT_EQ(setup[step]["status"], 503) << step;
    EXPECT_EQ(setup[step]["message"], "Setup not complete — open the web UI at /") << step;
  }
}

}  // namespace
}  // namespace zurera
