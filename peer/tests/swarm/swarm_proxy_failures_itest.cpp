// A provider whose OpenAI-compatible server breaks (its reply cut inside an
// event or after three, silent after an event, or not JSON), asked through the
// consumer's local port across two real swarm nodes: the local client can tell
// each from an answer, as on the local road. A whole reply is a 502 that says
// why; a stream ends with an error event (Ollama's form: an error line) after
// what came (an event stream's end marker after it). Neither side records a
// transaction.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "network/proxy_limits.hpp"
#include "peer/tests/support/broken_upstream.hpp"
#include "peer/tests/support/streamed_post.hpp"
#include "peer/tests/swarm/swarm_port_fixture.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct RemoteRoute {
  const char* name;
  const char* path;
  bool stream;
  bool ndjson;  // the reply is in Ollama's form
};

const RemoteRoute kRemoteRoutes[] = {
    {"chat completions", "/v1/chat/completions", false, false},
    {"chat completions streamed", "/v1/chat/completions", true, false},
    {"ollama chat", "/api/chat", false, true},
    {"ollama chat streamed", "/api/chat", true, true},
};

class SwarmProxyFailures : public SwarmPortCores {
 protected:
  SwarmProxyFailures() : SwarmPortCores(FakeLlmKind::openai, "vllm") {}
};

constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

// What names the fault in the text the client gets (a silent server: the
// consumer's bound on a silent reply is the shorter here).
std::string fault_mark(const UpstreamFault& fault) {
  if (fault.hang) return std::string(kRemoteReplyTimeoutText);
  if (fault.not_json) return std::string(kNotJsonReplyText);
  return "read: ";
}

TEST_F(SwarmProxyFailures, ABrokenServerReachesTheConsumersClientAsAFailureAndNeitherSideRecordsIt) {
  for (const UpstreamFault& fault : kUpstreamFaults) {
    llm.fail_path("/v1/chat/completions", broken_reply(fault, false));
    std::vector<std::future<StreamedReply>> pending;
    for (const RemoteRoute& route : kRemoteRoutes) {
      const json body = {{"model", "swarm-chat"},
                         {"stream", route.stream},
                         {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
      pending.push_back(boost::asio::co_spawn(fx.runtime.executor(),
                                              post_streamed(fx.base_url() + route.path, body.dump()),
                                              boost::asio::use_future));
    }
    for (std::size_t i = 0; i < std::size(kRemoteRoutes); ++i) {
      const RemoteRoute& route = kRemoteRoutes[i];
      const StreamedReply got = pending[i].get();
      const std::string name = std::string(fault.name) + ", " + route.name;
      if (!route.stream) {
        EXPECT_EQ(got.status, 502u) << name << ": " << got.body;
        EXPECT_NE(got.body.find(fault_mark(fault)), std::string::npos) << name << ": " << got.body;
        EXPECT_EQ(got.ending, "end") << name;
        continue;
      }
      EXPECT_EQ(got.status, 200u) << name;
      // The error is the last event; only the end marker of an event stream follows it.
      std::string events = got.body;
      if (!route.ndjson && events.ends_with(kDoneEvent)) events.resize(events.size() - kDoneEvent.size());
      EXPECT_EQ(events.find("[DONE]"), std::string::npos) << name << ": " << got.body;
      EXPECT_EQ(events.find(R"("done":true)"), std::string::npos) << name << ": " << got.body;
      const std::string error = closing_error(events, route.ndjson);
      EXPECT_NE(error.find(fault_mark(fault)), std::string::npos) << name << ": " << got.body;
      for (int w = 0; w < fault.words; ++w) {
        EXPECT_NE(got.body.find("w" + std::to_string(w) + " "), std::string::npos) << name << ": word " << w;
      }
    }
  }
  // None of them was an answer: neither side recorded one (nor the consumer's local port).
  EXPECT_TRUE(fx.runtime.block_on(fx.state->tx_db.usage_writer().flush(10s)));
  EXPECT_TRUE(fx.transactions().empty());
  for (Core* core : {&consumer(), &provider()}) {
    EXPECT_TRUE(runtime_.block_on(core->db.usage_writer().flush(10s))) << core->peer_id;
    auto rows = runtime_.block_on(tx_db_list_transactions(core->db, 100, 0));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty()) << core->peer_id << ": " << rows->size() << " transactions";
  }
}

// A server whose stream carries bytes that are not UTF-8 in one event: the
// client gets the whole answer with each such byte replaced by U+FFFD, as on
// the local road, and both sides record the answer they gave and took.
TEST_F(SwarmProxyFailures, AnEventThatIsNotUtf8ReachesTheClientReplacedAndBothSidesRecordTheAnswer) {
  const std::string broken =
      "data: {\"choices\":[{\"delta\":{\"content\":\"x\xff\xfe \"},\"index\":0}],\"id\":\"c1\"}\n\n";
  std::vector<FakePiece> pieces{{sse_word(0)}, {broken}, {sse_word(1)}, {std::string(kDoneEvent)}};
  llm.fail_path("/v1/chat/completions", FakeReply::chunked(200, "text/event-stream", std::move(pieces)));
  const json body = {{"model", "swarm-chat"},
                     {"stream", true},
                     {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  const StreamedReply got =
      fx.runtime.block_on(post_streamed(fx.base_url() + "/v1/chat/completions", body.dump()));
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.ending, "end");
  EXPECT_EQ(got.body.find(R"("error")"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("w0 "), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("x\xEF\xBF\xBD\xEF\xBF\xBD "), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("w1 "), std::string::npos) << got.body;
  EXPECT_TRUE(got.body.ends_with(kDoneEvent)) << got.body;
  const auto consumed = transactions_when(consumer(), 1);
  const auto served = transactions_when(provider(), 1);
  ASSERT_EQ(consumed.size(), 1u);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(consumed.front().role, "consumer");
  EXPECT_EQ(served.front().role, "provider");
}

}  // namespace
}  // namespace zurera::test
