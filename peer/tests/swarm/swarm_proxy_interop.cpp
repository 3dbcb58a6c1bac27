// The official OpenAI and Ollama npm clients on a consumer's local port, asking
// for a model that only a swarm peer holds: the request crosses two real swarm
// nodes end to end encrypted to the provider's attached (fake) server, and the
// clients get its reply whole and streamed.
#include <gtest/gtest.h>

#include "peer/tests/support/node_driver.hpp"
#include "peer/tests/swarm/swarm_port_fixture.hpp"

namespace zurera::test {
namespace {

using nlohmann::json;

using SwarmProxyInterop = SwarmPortCores;

TEST_F(SwarmProxyInterop, TheOfficialClientsGetTheProvidersReplyWholeAndStreamed) {
  const json openai = run_node_driver("openai-client", fx.base_url(), "swarm");
  EXPECT_EQ(step_value(openai, "swarm_whole")["content"], "hello");
  EXPECT_EQ(step_value(openai, "swarm_whole")["usage"]["total_tokens"],
            kFakePromptTokens + kFakeCompletionTokens);
  EXPECT_EQ(step_value(openai, "swarm_stream")["text"], "hello");
  EXPECT_EQ(step_value(openai, "swarm_stream")["usage"]["total_tokens"],
            kFakePromptTokens + kFakeCompletionTokens);

  const json ollama = run_node_driver("ollama-client", fx.base_url(), "swarm");
  EXPECT_EQ(step_value(ollama, "swarm_whole")["text"], "hello");
  EXPECT_EQ(step_value(ollama, "swarm_whole")["done"], true);
  EXPECT_EQ(step_value(ollama, "swarm_stream")["text"], "hello");
  EXPECT_EQ(step_value(ollama, "swarm_stream")["done"], true);

  // Every request crossed to the provider's server.
  std::size_t served = 0;
  for (const auto& request : llm.requests()) served += request.method == "POST" ? 1 : 0;
  EXPECT_EQ(served, 4u);
}

}  // namespace
}  // namespace zurera::test
