// The official OpenAI and Ollama npm clients on a consumer's local port, asking
// for a model that only a swarm peer holds: the request crosses two real swarm
// nodes end to end encrypted to the provider's attached (fake) server, and the
// clients get its reply whole and streamed.
#include <gtest/gtest.h>

#include "peer/tests/support/node_driver.hpp"
#include "peer/tests/support/proxy_fixture.hpp"
#include "peer/tests/swarm/swarm_proxy_fixture.hpp"

namespace zurera::test {
namespace {

using nlohmann::json;

class SwarmProxyInterop : public SwarmProxyCores {
 protected:
  void SetUp() override {
    SwarmProxyCores::SetUp();
    llm.set_models({FakeModel{.name = "swarm-chat", .loaded = true}});
    // The consumer's proxy finds the model in swarm s1 and queues its commands with the consumer's node.
    fx.peer_state->with([&](PeerStateRecord& peer) {
      peer.network_catalog.push_back(json{{"name", "swarm-chat"}, {"_swarm_id", kProxySwarm}});
      peer.swarm_proxy_commands = consumer_commands;
    });
  }

  // The real swarm leg is not what is tested: a loaded machine may take seconds.
  ProxyFixture fx{std::chrono::seconds(30)};
};

TEST_F(SwarmProxyInterop, TheOfficialClientsGetTheProvidersReplyWholeAndStreamed) {
  const json openai = run_node_driver("openai-client", fx.base_url(), "swarm");
  EXPECT_EQ(step_value(openai, "swarm_whole")["content"], "hello");
  EXPECT_EQ(step_value(openai, "swarm_whole")["usage"]["total_tokens"], kFakePromptTokens + kFakeCompletionTokens);
  EXPECT_EQ(step_value(openai, "swarm_stream")["text"], "hello");
  EXPECT_EQ(step_value(openai, "swarm_stream")["usage"]["total_tokens"], kFakePromptTokens + kFakeCompletionTokens);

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
