// The model hub quantisation route over a real socket against a fake hub: the
// labels of a repository's GGUF files, the server checks, the repository id
// check before the hub is asked, and the hub's failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/support/client_api_fixture.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::FakeReply;

// Builds the JSON shape the fake hub answers with: {"siblings":[{"rfilename":"a.gguf"}]}. An empty
// list still gives "siblings":[] because the array is created explicitly.
FakeReply repository(const std::vector<std::string>& files) {
  json siblings = json::array();
  for (const auto& f : files) siblings.push_back({{"rfilename", f}});
  return FakeReply::json(200, json{{"siblings", siblings}});
}

class QuantRoutesTest : public test::ClientApiFixture {
 protected:
  QuantRoutesTest() {
    // Two of these six names should give labels. The README, the mmproj file, the .bin file and
    // the upper-case .GGUF are left out, and Q8_0 is listed before Q4_K_M so that the expected
    // answer shows sorting.
    hub_.on("GET", "/api/models/owner/repo",
            repository({"README.md", "model-Q8_0.gguf", "model-Q4_K_M.gguf", "mmproj-model-F16.gguf",
                        "model-Q2_K.bin", "model-Q5_K_M.GGUF"}));
    // The upper-case MMPROJ name must be skipped too, although it carries a quantisation label, so
    // this repository gives an empty list.
    hub_.on("GET", "/api/models/owner/projector", repository({"MMPROJ-Q4_K_M.gguf", "notes.txt"}));
    hub_.on("GET", "/api/models/owner/broken", FakeReply::text(500, "down"));
    // A 200 with HTML gets past the status check, so the failure has to come from parsing.
    hub_.on("GET", "/api/models/owner/garbled", FakeReply::text(200, "<html>", "text/html"));
    ClientConfig config;
    LlmServerEntry plain;
    plain.id = "plain";
    plain.kind = "ollama";
    plain.url = "http://127.0.0.1:9";
    // A copy of plain with only the id and kind changed. The mixed-case kind still counts as
    // devavizid-urod: its row below fails on attachment, not on kind.
    LlmServerEntry cell = plain;
    cell.id = "cell";
    cell.kind = "Devavizid-Urod";
    config.llm_servers = {plain, cell};
    hub_base_url_ = hub_.url();
    start(config);
  }

  std::size_t hub_requests() { return hub_.requests().size(); }

  FakeHttpServer hub_;
};

TEST_F(QuantRoutesTest, LabelsOfTheGgufFilesSortedOnce) {
  // Set after the constructor has started the client, so the Authorization check at the end holds
  // only if the token is read later than that.
  test::ScopedEnv token("ZURERA_HF_TOKEN", "hf-secret");
  const struct {
    std::string query;
    std::string body;
  } cases[] = {
      {"?repo=owner/repo", R"(["Q4_K_M","Q8_0"])"},
      {"?repo=%20owner%2Frepo%20&server_id=", R"(["Q4_K_M","Q8_0"])"},
      {"?repo=owner/projector", "[]"},
  };
  // The second query decodes to " owner/repo " with an empty server_id: the blanks are trimmed and
  // the empty id counts as none given.
  for (const auto& c : cases) {
    const auto reply = call("GET", "/api/client/models/hf-catalog/quants" + c.query);
    EXPECT_EQ(reply.status, 200u) << c.query << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  EXPECT_EQ(hub_.requests().back().headers.get("Authorization").value_or(""), "Bearer hf-secret");
}

TEST_F(QuantRoutesTest, RefusalsAndHubFailures) {
  // The server rows use a valid repository so that only the server check can refuse them. Server
  // ids are not trimmed as repository ids are: "cell%20" is not found.
  const struct {
    std::string query;
    unsigned status;
    std::string text;
    bool hub_asked;
  } cases[] = {
      {"", 400, "Failed to deserialize query string: missing field `repo`", false},
      {"?repo=a/b&repo=a/b", 400, "Failed to deserialize query string: duplicate field `repo`", false},
      {"?repo=%20%20", 400, "repo required", false},
      {"?repo=owner/repo&server_id=nope", 400, "server not found", false},
      {"?repo=owner/repo&server_id=cell%20", 400, "server not found", false},
      {"?repo=owner/repo&server_id=plain", 400, "HF catalog requires a llama.cpp devavizid-urod server",
       false},
      {"?repo=owner/repo&server_id=cell", 400, "server is not attached", false},
      // Ids that would change the hub URL never reach it.
      {"?repo=a/b/c", 502, "invalid huggingface repo id", false},
      {"?repo=../owner", 502, "invalid huggingface repo id", false},
      {"?repo=owner/re%3Fpo", 502, "invalid huggingface repo id", false},
      {"?repo=owner", 502, "invalid huggingface repo id", false},
      {"?repo=owner/broken", 502, "huggingface model metadata failed", true},
      {"?repo=owner/garbled", 502, "parse huggingface model metadata", true},
      {"?repo=owner/missing", 502, "huggingface model metadata failed", true},
  };
  // The hub's request list grows across rows, so each row compares against its own starting count.
  for (const auto& c : cases) {
    const auto before = hub_requests();
    const auto reply = call("GET", "/api/client/models/hf-catalog/quants" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.text) << c.query;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.query;
    EXPECT_EQ(hub_requests(), before + (c.hub_asked ? 1 : 0)) << c.query;
  }
  // Stopped last because earlier rows need the hub to answer. An unreachable hub gives a different
  // text from one that answers with an error status.
  hub_.stop();
  const auto reply = call("GET", "/api/client/models/hf-catalog/quants?repo=owner/repo");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, "huggingface model metadata request");
}

}  // namespace
}  // namespace zurera
