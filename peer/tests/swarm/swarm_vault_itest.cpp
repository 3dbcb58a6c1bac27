// Two swarm nodes with the inference sidecar switched on: the provider hands
// each sealed request to the vault of its process, which opens it, asks the
// attached server and seals the whole reply; the consumer opens that one reply.
#include <gtest/gtest.h>

#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/swarm/swarm_proxy_fixture.hpp"

namespace zurera::test {
namespace {

// The chat requests the fake server received.
std::vector<RecordedRequest> chats(const FakeLlmServer& llm) {
  std::vector<RecordedRequest> found;
  for (auto& request : llm.requests()) {
    if (request.path == "/v1/chat/completions") found.push_back(request);
  }
  return found;
}

class SwarmVaultCores : public SwarmProxyCores {
 protected:
  ScopedEnv sidecar{"ZURERA_INFERENCE_SIDECAR", "true"};
  ScopedEnv socket_setting{"ZURERA_INFERENCE_IPC_SOCKET", std::nullopt};
};

TEST_F(SwarmVaultCores, RequestsAreServedThroughTheVault) {
  start_vault();
  llm.set_reply_text("sealed by the vault");
  const CollectedReply whole = command(chat_body(false));
  ASSERT_FALSE(whole.timed_out);
  ASSERT_FALSE(whole.error) << *whole.error;
  EXPECT_NE(whole.text().find("sealed by the vault"), std::string::npos) << whole.text();

  const CollectedReply streamed = command(chat_body(true));
  ASSERT_FALSE(streamed.error) << *streamed.error;
  EXPECT_NE(streamed.text().find("data: [DONE]"), std::string::npos) << streamed.text();

  // The vault sends the body as the consumer wrote it: no shaping on this road.
  const auto requests = chats(llm);
  ASSERT_EQ(requests.size(), 2u);
  const auto sent = nlohmann::json::parse(requests.back().body);
  EXPECT_EQ(sent, chat_body(true));
}

// The vault's reply comes whole, once the server is done with it: the consumer
// waits for it (whole and streamed) longer than it waits on a reply in pieces
// that went silent.
TEST_F(SwarmVaultCores, AVaultReplyMayTakeLongerThanTheSilenceBetweenPieces) {
  start_vault();
  FakeReply slow =
      FakeReply::json(200, nlohmann::json::parse(FakeLlmServer::whole_chat("m1", "slow", std::nullopt)));
  slow.delay = kSilentReplyBound + std::chrono::seconds(2);
  llm.fail_path("/v1/chat/completions", slow);
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const CollectedReply reply = command(chat_body(stream));
    ASSERT_FALSE(reply.timed_out);
    ASSERT_FALSE(reply.error) << *reply.error;
    EXPECT_NE(reply.text().find("slow"), std::string::npos) << reply.text();
  }
}

TEST_F(SwarmVaultCores, WithoutAVaultTheConsumerGetsTheForwardingError) {
  const CollectedReply reply = command(chat_body(false));
  ASSERT_TRUE(reply.error);
  EXPECT_NE(reply.error->find("Sidecar IPC error: " + std::string(kVaultNotListeningText)), std::string::npos)
      << *reply.error;
  EXPECT_TRUE(chats(llm).empty());
}

}  // namespace
}  // namespace zurera::test
