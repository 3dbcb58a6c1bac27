// The scriptable fake HTTP server that stands in for the lobby and LLM servers.
#include "peer/tests/fakes/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::ClientRequest;

// The client runs on its own two-thread runtime, apart from the fake's thread, so blocking the
// test thread in block_on does not hold up the server. fake_ is declared last and so goes first,
// while rt_ still exists.
class FakeHttpServerTest : public testing::Test {
 protected:
  Client client(std::chrono::milliseconds total = 10s) {
    ClientOptions options;
    options.total_timeout = total;
    return *Client::create(options);
  }

  platform::runtime::Runtime rt_{2};
  FakeHttpServer fake_;
};

TEST_F(FakeHttpServerTest, AnswersByMethodAndPathAndRecordsEachRequest) {
  FakeReply tags = FakeReply::json(200, {{"models", nlohmann::json::array()}});
  tags.headers.add("X-Fake", "yes");
  fake_.on("GET", "/api/tags", tags);
  fake_.on("POST", "/api/chat",
           [](const RecordedRequest& r) { return FakeReply::text(201, "echo " + r.body + " " + r.query); });
  // Replaces the built-in 404, so the 503 below can only come from this fallback.
  fake_.set_default(FakeReply::text(503, "busy"));

  const auto got = rt_.block_on(client().get(fake_.url("/api/tags")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->headers.get("content-type"), "application/json");
  EXPECT_EQ(got->headers.get("x-fake"), "yes");
  EXPECT_EQ(got->body, R"({"models":[]})");

  const ClientRequest chat{
      "POST", fake_.url("/api/chat?stream=false"), {{"Authorization", "Bearer k"}}, "hi", {}};
  const auto posted = rt_.block_on(client().send(chat));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "echo hi stream=false");

  // The trailing slash makes this another path: it does not match "/api/tags" and gets the
  // fallback.
  const auto other = rt_.block_on(client().get(fake_.url("/api/tags/")));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 503);

  // Each request finished before the next began, so the order is known: index 1 is the POST. The
  // request that got the fallback is recorded as well, which makes three.
  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/chat?stream=false");
  EXPECT_EQ(seen[1].path, "/api/chat");
  EXPECT_EQ(seen[1].query, "stream=false");
  EXPECT_EQ(seen[1].headers.get("authorization"), "Bearer k");
  EXPECT_EQ(seen[1].body, "hi");
  EXPECT_EQ(seen[2].path, "/api/tags/");
}

TEST_F(FakeHttpServerTest, ChunkedDelayedAndCutReplies) {
  fake_.on(
      "POST", "/api/generate",
      FakeReply::chunked(
          200, "application/x-ndjson",
          {{"{\"response\":\"Hel\"}\n", 0ms}, {"{\"response\":\"lo\"}\n", 5ms}, {"{\"done\":true}\n", 5ms}}));
  // One piece and then a closed connection without the final chunk, to show how a client sees a
  // stream that breaks off.
  FakeReply cut = FakeReply::chunked(200, "text/event-stream", {{"data: {\"a\":1}\n\n", 0ms}});
  cut.cut = true;
  fake_.on("POST", "/v1/chat/completions", cut);
  FakeReply slow = FakeReply::text(200, "late");
  slow.delay = 20ms;
  fake_.on("GET", "/slow", slow);

  const ClientRequest generate{"POST", fake_.url("/api/generate"), {}, "{}", {}};
  // The plain send collects the whole body, so the three pieces arrive joined and the delays
  // between them leave no trace.
  const auto whole = rt_.block_on(client().send(generate));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->headers.get("transfer-encoding"), "chunked");
  EXPECT_EQ(whole->body, "{\"response\":\"Hel\"}\n{\"response\":\"lo\"}\n{\"done\":true}\n");

  const ClientRequest chat{"POST", fake_.url("/v1/chat/completions"), {}, "{}", {}};
  // The client and the request are parameters, not captures: parameters are kept in the
  // coroutine's own frame, while captures would stay in the temporary lambda.
  const auto pieces =
      rt_.block_on([](Client c, ClientRequest request) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto stream = co_await c.send_streamed(std::move(request));
        if (!stream) co_return std::vector<std::string>{stream.error()};
        for (;;) {
          // There are three outcomes: an error, which is kept as the last item; an empty optional,
          // which is the regular end; or data.
          auto piece = co_await stream->next_chunk();
          if (!piece) {
            out.push_back(piece.error());
            break;
          }
          if (!*piece) break;
          out.push_back(**piece);
        }
        co_return out;
      }(client(), chat));
  // The piece, then the read error. A stream that ended regularly would leave the loop through the
  // empty optional and give just one item.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "data: {\"a\":1}\n\n");
  EXPECT_TRUE(pieces[1].starts_with("read: ")) << pieces[1];

  const auto late = rt_.block_on(client().get(fake_.url("/slow")));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->body, "late");
}

TEST_F(FakeHttpServerTest, HangEndsInTheClientTimeOutOrWhenTheServerStops) {
  FakeReply hang;
  hang.hang = true;
  fake_.on("GET", "/hang", hang);

  // The fake never answers, so the client's own 200 ms limit is what ends the request.
  const auto timed_out = rt_.block_on(client(200ms).get(fake_.url("/hang")));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timeout: request took longer than 200 ms");

  // Spawned with a future so that the test thread stays free to stop the fake while the request is
  // pending. The 60 s limit is far longer than the 10 s wait below, so a client time-out cannot
  // pass for the effect of the stop.
  auto pending = asio::co_spawn(rt_.context(), client(60s).get(fake_.url("/hang")), asio::use_future);
  // Two, because the request that timed out was recorded first. Stopping before the second one
  // arrived would test a failed connection and not a hanging reply.
  ASSERT_TRUE(fake_.wait_for_requests(2, 10s));
  fake_.stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const auto ended = pending.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().starts_with("read: ")) << ended.error();
}

// Peers in another network namespace reach the fakes on a virtual link's host
// end: each fake serves on the address it is given, and on no other.
TEST_F(FakeHttpServerTest, LlmServerAndLobbyServeOnTheAddressTheyAreGiven) {
  FakeLlmServer llm(FakeLlmKind::ollama, 0, "127.0.0.2");
  FakeLobby::Options options;
  options.listen_address = "127.0.0.2";
  auto lobby = FakeLobby::start(rt_.executor(), options);
  ASSERT_TRUE(lobby) << lobby.error();
  // The address has the form host:port, so the part after the colon is the port the system picked.
  const std::string lobby_port = (*lobby)->address().substr((*lobby)->address().find(':') + 1);
  EXPECT_EQ((*lobby)->address(), "127.0.0.2:" + lobby_port);

  const std::string llm_port = std::to_string(llm.http().port());
  // The same port on 127.0.0.1 is free for any other program, and a test run
  // beside this one may hold it: what shows that the fake does not serve there
  // is that its log does not grow, whoever answers.
  const struct {
    std::string given;
    std::string elsewhere;
    // Reads the size of the fake's own request log, so the check does not depend on who answers at
    // the other address.
    std::function<std::size_t()> served_count;
  } cases[] = {
      {llm.base_url() + "/api/version", "http://127.0.0.1:" + llm_port + "/api/version",
       [&] { return llm.requests().size(); }},
      {(*lobby)->base_url() + "/api/public/config", "http://127.0.0.1:" + lobby_port + "/api/public/config",
       [&] { return (*lobby)->requests().size(); }},
  };
  EXPECT_EQ(cases[0].given, "http://127.0.0.2:" + llm_port + "/api/version");
  for (const auto& c : cases) {
    const auto served = rt_.block_on(client().get(c.given));
    ASSERT_TRUE(served) << c.given << ": " << served.error();
    EXPECT_EQ(served->status, 200) << c.given;
    // Taken after a request that was served. At least 1 shows that the log does grow with traffic;
    // without that, an unchanged count below would prove nothing.
    const std::size_t before = c.served_count();
    ASSERT_GE(before, 1u) << c.given;
    (void)rt_.block_on(client().get(c.elsewhere));
    EXPECT_EQ(c.served_count(), before) << c.elsewhere;
  }
}

}  // namespace
}  // namespace zurera::test
