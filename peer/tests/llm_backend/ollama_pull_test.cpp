// Pulling and warming a model on an Ollama server: progress lines judged once
// each however the stream is cut into chunks, the early end and the cut error
// line, and the warm-up request each kind of model gets.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <nlohmann/json.hpp>

#include "llm_backend/ollama_pull.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/run_coroutine.hpp"

namespace zurera {
namespace {

using nlohmann::json;

struct Judged {
  std::vector<int> percents;
  bool success = false;
  std::optional<std::string> error;
};

// Feeds the chunks to a reader and gathers what the lines decide.
Judged judge_chunks(const std::vector<std::string>& chunks) {
  PullProgressReader reader;
  Judged judged;
  const auto take = [&](const std::vector<PullLineOutcome>& outcomes) {
    for (const auto& o : outcomes) {
      if (o.percent) judged.percents.push_back(*o.percent);
      judged.success = judged.success || o.success;
      if (o.error) judged.error = o.error;
    }
  };
  for (const auto& chunk : chunks) take(reader.push(chunk));
  take(reader.finish());
  return judged;
}

// Every way of cutting the text into three chunks.
std::vector<std::vector<std::string>> all_three_way_cuts(const std::string& text) {
  std::vector<std::vector<std::string>> cuts;
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = a; b <= text.size(); b += 7) {
      cuts.push_back({text.substr(0, a), text.substr(a, b - a), text.substr(b)});
    }
  }
  return cuts;
}

TEST(PullProgress, LinesAreJudgedTheSameWhereverTheChunksAreCut) {
  const std::string stream =
      "{\"status\":\"pulling "
      "manifest\"}\r\n{\"completed\":29,\"total\":100}\n{\"completed\":10,\"total\":100}\n"
      "  \n{\"completed\":5,\"total\":100,\"status\":\"pulling "
      "\xC3\xA9\"}\n{\"completed\":300,\"total\":100}\n"
      "{\"status\":\"success\"}\n{\"completed\":1,\"total\":1}\n";
  for (const auto& cut : all_three_way_cuts(stream)) {
    const Judged judged = judge_chunks(cut);
    EXPECT_EQ(judged.percents, (std::vector<int>{28, 255})) << cut[0] << "|" << cut[1];
    EXPECT_TRUE(judged.success);
    EXPECT_FALSE(judged.error);
  }
}

TEST(PullProgress, ErrorLinesEndThePullWithTheirValueAsCompactJson) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"error":"disk full"})", "\"disk full\""},
      {R"({"error":null,"status":"success"})", "null"},
      {R"({"error":{"code": 5}})", R"({"code":5})"},
  };
  for (const auto& [line, text] : cases) {
    // Cut in the middle of the error line, with no final line break.
    const std::size_t half = line.size() / 2;
    const Judged judged =
        judge_chunks({"{\"completed\":50,\"total\":100}\n" + line.substr(0, half), line.substr(half)});
    EXPECT_EQ(judged.error, text) << line;
    EXPECT_FALSE(judged.success) << line;
  }
}

TEST(PullProgress, LinesWithoutAPercentageOrTooLongAreHandled) {
  // No total, total 0, a fractional completed, text that is not JSON.
  const Judged quiet = judge_chunks(
      {"{\"total\":100}\n{\"completed\":5,\"total\":0}\n{\"completed\":5.0,\"total\":10}\nnot json\n"});
  EXPECT_TRUE(quiet.percents.empty());
  EXPECT_FALSE(quiet.success);
  const Judged endless = judge_chunks({std::string(kPullLineLimit + 1, 'x')});
  ASSERT_TRUE(endless.error);
  EXPECT_NE(endless.error->find("longer than"), std::string::npos);
}

class OllamaPull : public ::testing::Test {
 protected:
  Result<void> pull(std::string base, std::vector<int>* seen = nullptr) {
    Result<void> out;
    const auto progress = [seen](std::uint8_t p) {
      if (seen) seen->push_back(p);
    };
    test::run([&]() -> boost::asio::awaitable<void> {
      out = co_await pull_model(client, base, "m:1", progress);
    }());
    return out;
  }
  Result<void> warm(const json* show) {
    Result<void> out;
    test::run([&]() -> boost::asio::awaitable<void> {
      out = co_await warm_up_model(client, ollama.base_url() + "//", "m:1", show);
    }());
    return out;
  }
  test::FakeLlmServer ollama{test::FakeLlmKind::ollama};
  platform::http::Client client = *platform::http::Client::create();
};

TEST_F(OllamaPull, OddChunksGiveRisingPercentagesThenTheFinalHundred) {
  const std::string stream = test::FakeLlmServer::pull_stream(1000, 4);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += 13) pieces.push_back(stream.substr(at, 13));
  ollama.set_pull_pieces(pieces);
  std::vector<int> seen;
  ASSERT_TRUE(pull(ollama.base_url() + "//", &seen));
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100, 100}));
  const auto requests = ollama.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/pull");
  EXPECT_EQ(requests[0].body, R"({"name":"m:1","stream":true})");
}

TEST_F(OllamaPull, EarlyEndCutErrorAndErrorStatusFail) {
  ollama.set_pull_pieces({"{\"completed\":10,\"total\":100}\n{\"compl", "eted\":20,\"total\":100}\n"});
  EXPECT_EQ(pull(ollama.base_url()).error(), kPullEndedEarlyText);
  ollama.set_pull_pieces({"{\"completed\":10,\"total\":100}\n"}, true);
  EXPECT_FALSE(pull(ollama.base_url()));
  ollama.set_pull_pieces({"{\"err", "or\":\"manifest unknown\"}"});
  EXPECT_EQ(pull(ollama.base_url()).error(), "\"manifest unknown\"");
  ollama.fail_path("/api/pull", test::FakeReply::text(404, "no such model"));
  EXPECT_EQ(pull(ollama.base_url()).error(), "pull failed: no such model");
}

TEST_F(OllamaPull, WarmUpPicksTheRequestByCapabilities) {
  const json embed_only{{"capabilities", {"embedding"}}};
  const json both{{"capabilities", {"embedding", "completion"}}};
  const json vision{{"capabilities", {"vision"}}};
  ASSERT_TRUE(warm(&embed_only));
  ASSERT_TRUE(warm(&both));
  ASSERT_TRUE(warm(nullptr));
  EXPECT_EQ(warm(&vision).error(),
            "m:1 does not support chat generation — it may be an embedding-only model");
  const auto requests = ollama.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/embed");
  EXPECT_EQ(requests[0].body, R"({"input":".","keep_alive":"30m","model":"m:1"})");
  EXPECT_EQ(requests[1].path, "/api/generate");
  EXPECT_EQ(requests[1].body, R"({"keep_alive":"30m","model":"m:1","prompt":".","stream":false})");
  ollama.fail_path("/api/generate", test::FakeReply::text(500, "out of memory"));
  EXPECT_EQ(warm(nullptr).error(), "load failed: out of memory");
}

// A pull and a warm-up are model work: a client whose limits on silence would
// cut an inference reply lets them run, as a large model takes its time to
// load and a pull may verify for minutes between two progress lines (this is
// what the run-local job and the lobby's model start go through).
TEST_F(OllamaPull, PullAndWarmUpOutlastTheClientsSilenceLimits) {
  using namespace std::chrono_literals;
  platform::http::ClientOptions options;
  options.first_byte_timeout = 300ms;
  options.idle_timeout = 300ms;
  client = *platform::http::Client::create(options);
  ollama.set_pull_pieces({"{\"status\":\"verifying sha256 digest\"}\n", "{\"status\":\"success\"}\n"});
  ollama.set_piece_delay(700ms);
  auto late = test::FakeReply::text(200, R"({"done":true})", "application/json");
  late.delay = 700ms;
  ollama.fail_path("/api/generate", late);
  EXPECT_TRUE(pull(ollama.base_url()));
  const auto warmed = warm(nullptr);
  EXPECT_TRUE(warmed) << warmed.error();
  // The same client still cuts a request that is not marked as model work.
  platform::http::NetResult<platform::http::ClientResponse> chat;
  platform::http::ClientRequest request;
  request.method = "POST";
  request.url = ollama.base_url() + "/api/generate";
  request.body = "{}";
  test::run([&]() -> boost::asio::awaitable<void> { chat = co_await client.send(request); }());
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().kind, platform::http::ErrorKind::timeout) << chat.error();
}

}  // namespace
}  // namespace zurera
