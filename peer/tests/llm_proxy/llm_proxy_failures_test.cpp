// Failures around the model routes of the local port, against the real routes
// over sockets. Broken attached servers: a reply cut short, one that goes
// silent past the idle time-out, one that is not JSON, and a stream cut after
// three events. A client must be able to tell each from an answer: a whole
// reply is a 502 or 504 that says why; a stream ends with an error event (or,
// in Ollama's form, an error line) and is then cut, without its end marker.
// None of them leaves a usage record. And a usage writer that cannot take one
// more record (its queue full behind a store that does not commit, as on a
// full disk): model requests are refused rather than answered unrecorded.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "peer/tests/support/broken_upstream.hpp"
#include "peer/tests/support/no_event_streams.hpp"
#include "peer/tests/support/proxy_fixture.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/streamed_post.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using nlohmann::json;
using namespace std::chrono_literals;

struct Route {
  const char* name;
  const char* path;
  const char* model;  // gpt-local: the OpenAI-compatible server; llama-local: Ollama
  bool stream;
  bool ndjson;  // the stream is in Ollama's form
};

const Route kRoutes[] = {
    {"chat completions", "/v1/chat/completions", "gpt-local", false, false},
    {"chat completions streamed", "/v1/chat/completions", "gpt-local", true, false},
    {"responses", "/v1/responses", "gpt-local", false, false},
    {"responses streamed", "/v1/responses", "gpt-local", true, false},
    {"ollama chat", "/api/chat", "gpt-local", false, true},
    {"ollama chat streamed", "/api/chat", "gpt-local", true, true},
    {"generate", "/api/generate", "llama-local", false, true},
    {"generate streamed", "/api/generate", "llama-local", true, true},
};

json request_body(const Route& route) {
  json body = {{"model", route.model}, {"stream", route.stream}};
  if (std::string_view(route.path) == "/v1/responses") {
    body["input"] = "hi";
  } else if (std::string_view(route.path) == "/api/generate") {
    body["prompt"] = "hi";
  } else {
    body["messages"] = json::array({{{"role", "user"}, {"content", "hi"}}});
  }
  return body;
}

using test::broken_reply;
using test::closing_error;
using Fault = test::UpstreamFault;

class BrokenUpstreamTest : public ::testing::Test {
 protected:
  test::ScopedEnv idle_{"ZURERA_LLM_IDLE_TIMEOUT_SECS", "1"};
  test::ProxyFixture fx;
};

TEST_F(BrokenUpstreamTest, EveryRouteReportsABrokenServerAsAFailure) {
  const std::string timed_out = "Timed out waiting for LLM backend: timeout: no body bytes for 1000 ms";
  const std::string cut_prefix(test::kCutReplyPrefix);
  const std::string not_json(test::kNotJsonReplyText);
  for (const Fault& fault : test::kUpstreamFaults) {
    fx.openai.fail_path("/v1/chat/completions", broken_reply(fault, false));
    fx.ollama.fail_path("/api/generate", broken_reply(fault, true));
    // The routes at once: the silent server costs one idle time-out, not eight.
    std::vector<std::future<test::StreamedReply>> pending;
    for (const Route& route : kRoutes) {
      pending.push_back(boost::asio::co_spawn(
          fx.runtime.executor(), test::post_streamed(fx.base_url() + route.path, request_body(route).dump()),
          boost::asio::use_future));
    }
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
      const Route& route = kRoutes[i];
      const test::StreamedReply got = pending[i].get();
      const std::string name = std::string(fault.name) + ", " + route.name;
      // A streamed request that the server answered with whole JSON is read whole.
      const bool whole = !route.stream || (fault.not_json && std::string_view(route.path) == "/api/chat");
      if (whole) {
        if (fault.hang) {
          EXPECT_EQ(got.status, 504u) << name;
          EXPECT_EQ(got.body, timed_out) << name;
        } else if (fault.not_json) {
          EXPECT_EQ(got.status, 502u) << name;
          EXPECT_EQ(got.body, not_json) << name;
        } else {
          EXPECT_EQ(got.status, 502u) << name;
          EXPECT_TRUE(got.body.starts_with(cut_prefix)) << name << ": " << got.body;
        }
        EXPECT_EQ(got.ending, "end") << name;
        continue;
      }
      EXPECT_EQ(got.status, 200u) << name;
      EXPECT_NE(got.ending, "end") << name << ": a broken stream must not end like a whole one";
      EXPECT_EQ(got.body.find("[DONE]"), std::string::npos) << name << ": " << got.body;
      EXPECT_EQ(got.body.find(R"("done":true)"), std::string::npos) << name << ": " << got.body;
      const std::string error = closing_error(got.body, route.ndjson);
      if (fault.hang) {
        EXPECT_EQ(error, timed_out) << name << ": " << got.body;
      } else if (fault.not_json) {
        EXPECT_EQ(error, route.ndjson ? "LLM server stream carried no JSON line"
                                      : "LLM server stream carried no event")
            << name << ": " << got.body;
      } else {
        EXPECT_TRUE(error.starts_with(cut_prefix)) << name << ": " << got.body;
      }
      for (int w = 0; w < fault.words; ++w) {
        EXPECT_NE(got.body.find("w" + std::to_string(w) + " "), std::string::npos) << name << ": word " << w;
      }
    }
  }
  // None of them was an answer: nothing was recorded.
  EXPECT_TRUE(fx.runtime.block_on(fx.state->tx_db.usage_writer().flush(10s)));
  EXPECT_TRUE(fx.transactions().empty());
}

// One line of a stream may be long (10 MB goes through whole), but not
// endless: past 16 MiB without a line end every streamed route stops with an
// error instead of holding more, and records nothing.
TEST_F(BrokenUpstreamTest, AStreamedLineIsBoundedWithAClearError) {
  const std::string megabyte(1024 * 1024, 'x');
  auto endless = [&](std::string head, const char* content_type) {
    std::vector<test::FakePiece> pieces = {{std::move(head)}};
    for (int i = 0; i < 17; ++i) pieces.push_back({megabyte});
    auto reply = test::FakeReply::chunked(200, content_type, std::move(pieces));
    reply.hang = true;  // no line end ever comes
    return reply;
  };
  fx.openai.fail_path("/v1/chat/completions",
                      endless(R"(data: {"choices":[{"delta":{"content":")", "text/event-stream"));
  fx.ollama.fail_path("/api/generate", endless(R"({"done":false,"response":")", "application/x-ndjson"));
  for (const Route& route : kRoutes) {
    if (!route.stream) continue;
    const test::StreamedReply got =
        fx.runtime.block_on(test::post_streamed(fx.base_url() + route.path, request_body(route).dump()));
    EXPECT_EQ(got.status, 200u) << route.name;
    EXPECT_EQ(closing_error(got.body, route.ndjson), "Reply line longer than 16777216 bytes") << route.name;
    EXPECT_NE(got.ending, "end") << route.name;
  }

  const std::string long_content(10'000'000, 'y');
  const std::string event =
      R"(data: {"choices":[{"delta":{"content":")" + long_content + R"("},"index":0}],"id":"c1"})";
  fx.openai.fail_path("/v1/chat/completions", test::FakeReply::chunked(200, "text/event-stream",
                                                                       {{event.substr(0, 5'000'000)},
                                                                        {event.substr(5'000'000) + "\n\n"},
                                                                        {"data: [DONE]\n\n"}}));
  const test::StreamedReply whole = fx.runtime.block_on(
      test::post_streamed(fx.base_url() + "/v1/chat/completions", request_body(kRoutes[1]).dump()));
  EXPECT_EQ(whole.ending, "end");
  EXPECT_NE(whole.body.find(long_content), std::string::npos) << "the 10 MB event arrives whole";

  EXPECT_TRUE(fx.runtime.block_on(fx.state->tx_db.usage_writer().flush(10s)));
  EXPECT_EQ(fx.transactions().size(), 1u) << "only the whole reply is recorded";
}

// Every data event of a streamed body reads as JSON: a client's reader
// never stumbles on a line before it reaches the error that ends the stream.
bool every_event_is_json(const std::string& body) {
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view line = std::string_view(body).substr(start, end - start);
    if (line.starts_with("data:") && line != "data: [DONE]" &&
        json::parse(line.substr(5), nullptr, false).is_discarded())
      return false;
    start = end + 1;
  }
  return true;
}

// A server whose stream carries no chat event (a word, data lines that are no
// JSON, 9 bytes or 10 MB of them, JSON that is no chat chunk, junk and then
// the end marker) gave no answer: every streamed route ends with the error
// that says so and is cut, with no end marker of the peer's own and nothing
// recorded. Junk after a chat event is no such stream: the reply stands.
TEST_F(BrokenUpstreamTest, AStreamThatCarriesNoChatEventIsAFailureOnEveryRoute) {
  std::vector<Route> routes;
  for (const Route& route : kRoutes) {
    if (route.stream && std::string_view(route.path) != "/api/generate") routes.push_back(route);
  }
  for (const auto& c : test::no_event_streams()) {
    std::vector<test::FakePiece> pieces;
    for (const std::string& piece : c.pieces) pieces.push_back({piece});
    fx.openai.fail_path("/v1/chat/completions", test::FakeReply::chunked(200, "text/event-stream", pieces));
    for (const Route& route : routes) {
      const std::string name = std::string(c.name) + ", " + route.name;
      const test::StreamedReply got =
          fx.runtime.block_on(test::post_streamed(fx.base_url() + route.path, request_body(route).dump()));
      EXPECT_EQ(got.status, 200u) << name;
      EXPECT_EQ(closing_error(got.body, route.ndjson), "LLM server stream carried no event")
          << name << ": " << got.body.substr(0, 300);
      EXPECT_NE(got.ending, "end") << name;
      EXPECT_EQ(got.body.find("[DONE]"), std::string::npos) << name << ": " << got.body.substr(0, 300);
      EXPECT_EQ(got.body.find(R"("done":true)"), std::string::npos) << name;
      EXPECT_TRUE(every_event_is_json(got.body)) << name << ": " << got.body.substr(0, 300);
    }
  }
  EXPECT_TRUE(fx.runtime.block_on(fx.state->tx_db.usage_writer().flush(10s)));
  EXPECT_TRUE(fx.transactions().empty());

  const std::string after =
      test::sse_word(0) + "data: zzz\n\n" + test::sse_word(1) + "data: zzz\n\ndata: [DONE]\n\n";
  fx.openai.fail_path("/v1/chat/completions", test::FakeReply::chunked(200, "text/event-stream", {{after}}));
  for (const Route& route : routes) {
    const test::StreamedReply got =
        fx.runtime.block_on(test::post_streamed(fx.base_url() + route.path, request_body(route).dump()));
    EXPECT_EQ(got.ending, "end") << route.name << ": " << got.body;
    EXPECT_EQ(closing_error(got.body, route.ndjson), "") << route.name << ": " << got.body;
    for (const char* word : {"w0 ", "w1 "}) EXPECT_NE(got.body.find(word), std::string::npos) << route.name;
  }
  EXPECT_TRUE(fx.runtime.block_on(fx.state->tx_db.usage_writer().flush(10s)));
  EXPECT_EQ(fx.transactions_when(routes.size()).size(), routes.size()) << "each whole reply is recorded";
}

// While no record can be queued, every route whose replies are recorded
// refuses with 503 and says why, before it reaches a server; once the store
// commits again they answer and are recorded.
TEST(UsageRoom, ModelRequestsAreRefusedWhileNoRecordCanBeQueued) {
  test::ProxyFixture fx;
  std::vector<Route> routes;
  for (const Route& route : kRoutes) {
    if (!route.stream) routes.push_back(route);
  }
  routes.push_back({"dashboard chat", "/api/client/chat", "llama-local", false, true});
  auto post = [&](const Route& route) {
    return fx.runtime.block_on(test::post_streamed(fx.base_url() + route.path, request_body(route).dump()));
  };

  UsageWriter& writer = fx.state->tx_db.usage_writer();
  std::uint64_t queued = 0;
  {
    auto held = fx.state->tx_db.store().begin_write();  // nothing commits meanwhile
    ASSERT_TRUE(held);
    // The writer takes the whole queue when it wakes, then waits on the held
    // write lock, and the queue it left stays full. On a loaded machine it may
    // wake late, so one record goes first, then the queue is filled until a
    // fill brings a whole queue's worth: the writer has taken its batch by then.
    auto fill = [&] {
      std::size_t pushed = 0;
      while (writer.try_push(LocalUsageRecord{"", test::kFixturePeerId, "earlier", {1, 1, 2}, 1700000000u}))
        ++pushed;
      queued += pushed;
      return pushed;
    };
    ASSERT_TRUE(
        writer.try_push(LocalUsageRecord{"", test::kFixturePeerId, "earlier", {1, 1, 2}, 1700000000u}));
    ++queued;
    bool stuck = false;
    for (int i = 0; i < 1000 && !stuck; ++i) {
      stuck = fill() >= kUsageQueueCapacity;
      if (!stuck) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(stuck);
    ASSERT_FALSE(writer.has_room());
    const std::size_t reached = fx.openai.requests().size() + fx.ollama.requests().size();
    for (const Route& route : routes) {
      const auto reply = post(route);
      EXPECT_EQ(reply.status, 503u) << route.name;
      EXPECT_EQ(
          reply.body,
          "Usage records cannot be saved right now (the usage queue is full; is the disk full?): request "
          "refused, try again later")
          << route.name;
    }
    EXPECT_EQ(fx.openai.requests().size() + fx.ollama.requests().size(), reached)
        << "a refused request was sent on";
  }

  for (int i = 0; i < 1000 && !writer.has_room(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(writer.has_room());
  for (const Route& route : routes) EXPECT_EQ(post(route).status, 200u) << route.name;
  ASSERT_TRUE(fx.runtime.block_on(writer.flush(10s)));
  EXPECT_EQ(writer.stats().records, queued + routes.size()) << "every answered request is recorded";
  EXPECT_EQ(writer.stats().given_up, 0u);
}

}  // namespace
}  // namespace zurera
