// Which errors of a swarm provider let the consumer send the request to
// another provider: only those that prove no server had the request; and
// which are its server's failures, that rank the provider behind (a server it
// could not reach too, when no other provider takes the request). The
// provider's own words for its server's failures are taken from the backend
// client that makes them (a fake server that answers 400 or 500, and one whose
// port is closed), so the two cannot drift apart.
#include "swarm/unserved_refusal.hpp"

#include <gtest/gtest.h>

#include "llm_backend/chat_forward.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/run_coroutine.hpp"
#include "remote_road/provider_road.hpp"
#include "remote_road/provider_standing.hpp"
#include "swarm/swarm_proxy.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera::test {
namespace {

using nlohmann::json;

// The provider's text for a chat its attached server at `url` could not serve.
std::string provider_failure(const std::string& url) {
  auto client = *platform::http::Client::create();
  const LlmServerEntry entry{.id = "s", .kind = "ollama", .url = url};
  const SharedBackend backend =
      std::make_shared<const LlmBackend>(llm_backend_from_entry(entry, std::nullopt, client));
  std::string failure;
  run([&]() -> boost::asio::awaitable<void> {
    const json body = {{"model", "m1"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
    auto forwarded = co_await forward_chat_completion(backend, "/v1/chat/completions", "m1", body);
    EXPECT_FALSE(forwarded);
    if (!forwarded) failure = forwarded.error();
  }());
  return std::string(kUpstreamErrorPrefix) + failure;
}

TEST(UnservedRefusal, OnlyARequestNoServerHadGoesToAnotherProvider) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(kRoadMaintenanceText), true},
      {"Upstream error: connect: Connection refused", true},
      {"Upstream error: resolve: Host not found (authoritative)", true},
      {"Upstream error: tls: certificate verify failed", true},
      {"Upstream error: timeout: connect took longer than 10000 ms", true},
      {"Upstream error: backend not configured", true},
      {"No attached server hosts model 'm1'", true},
      {"Upstream error: No attached server hosts model 'm1'", true},
      {"Upstream error: upstream 400 Bad Request: {\"error\":\"bad\"}", false},
      {"Upstream error: upstream 503 Service Unavailable: down", false},
      {"Upstream error: timeout: no reply head within 300000 ms", false},
      {"Upstream error: timeout: request took longer than 3600000 ms", false},
      {"Upstream error: read: end of stream", false},
      {"Upstream error: write: Broken pipe", false},
      {"Upstream error: path not allowed: /api/pull", false},
      {"Upstream error: ", false},
      {"upstream error: connect: Connection refused", false},
      {"Peer is blocked", false},
      {"Sidecar IPC error: connect: Connection refused", false},
      {"connect: Connection refused", false},
  };
  for (const auto& [error, never_reached] : cases)
    EXPECT_EQ(refusal_never_reached_server(error), never_reached) << error;
}

TEST(UnservedRefusal, TheProvidersOwnWordsForItsServer) {
  FakeLlmServer server(FakeLlmKind::ollama);
  server.set_models({FakeModel{.name = "m1", .loaded = true}});
  for (const unsigned status : {400u, 500u}) {
    server.fail_path("/v1/chat/completions", FakeReply::json(status, json{{"error", "refused"}}));
    const std::string answered = provider_failure(server.base_url());
    EXPECT_FALSE(refusal_never_reached_server(answered)) << answered;
    EXPECT_EQ(server_caused_failure(answered, {std::string(kUpstreamErrorPrefix)}), status == 500)
        << answered;
  }
  ASSERT_TRUE(server.http().set_closed(true));
  const std::string closed = provider_failure(server.base_url());
  EXPECT_TRUE(refusal_never_reached_server(closed)) << closed;
  EXPECT_TRUE(server_caused_failure(closed, {std::string(kUpstreamErrorPrefix)})) << closed;
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace zurera::test
