// POST /api/client/models/run-local over the local port: the body reading
// replies, and a run started through it reaching "ready" on the fake Ollama.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "peer/tests/support/proxy_fixture.hpp"

namespace zurera {
namespace {

namespace http = platform::http;

// Sends requests to the peer's local HTTP port and checks how the run-local and catalogue routes
// read their input. A body passes through the content type check, the JSON parser and the field
// check before the handler sees it, and each stage has its own status. An accepted run goes on
// after the reply, so its test polls the shared run list until the job ends.
class ModelRunRoute : public ::testing::Test {
 protected:
  http::ClientResponse post(std::string body, std::string content_type = "application/json") {
    http::ClientRequest request;
    request.method = "POST";
    request.url = fixture.base_url() + "/api/client/models/run-local";
    request.headers.set("Content-Type", std::move(content_type));
    request.body = std::move(body);
    auto reply = fixture.runtime.block_on(client.send(std::move(request)));
    // A transport failure throws, so the test ends with its cause instead of comparing a reply
    // that does not exist.
    if (!reply) throw std::runtime_error(reply.error());
    return *reply;
  }
  test::ProxyFixture fixture;
  http::Client client = *http::Client::create();
};

TEST_F(ModelRunRoute, BodiesThatCannotBeReadAreAnsweredBeforeTheHandler) {
  const auto wrong_type = post(R"({"model":"m"})", "text/plain");
  EXPECT_EQ(wrong_type.status, 415u);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  const auto not_json = post("{\"model\":");
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON: ")) << not_json.body;
  const auto no_model = post(R"({"server_id":null})");
  EXPECT_EQ(no_model.status, 422u);
  EXPECT_TRUE(no_model.body.starts_with(
      "Failed to deserialize the JSON body into the target type: missing field `model`"))
      << no_model.body;
  // The content type passes despite its capitals and the charset parameter. The body is readable
  // too, so this refusal is the handler's own: a model of blanks counts as missing.
  const auto blank = post(R"({"model":"  ","server_id":""})", "Application/JSON; charset=utf-8");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, "model required");
}

TEST_F(ModelRunRoute, AcceptedRunAnswersItsJobIdAndReachesReady) {
  const auto reply = post(R"({"model":"new-model:7b","hf_repo":null})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = nlohmann::json::parse(reply.body);
  ASSERT_EQ(body.size(), 1u);
  const std::string job_id = body.at("job_id");
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(job_id.size(), 36u);
  std::optional<LocalModelRunView> last;
  // Up to 1000 rounds of 10 ms give the run about ten seconds. "failed" also ends the wait, so
  // that the final check can print the run's message instead of timing out.
  for (int i = 0; i < 1000; ++i) {
    const auto views = fixture.state->model_runs->snapshot();
    if (!views.empty() && (views.back().status == "ready" || views.back().status == "failed")) {
      last = views.back();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->job_id, job_id);
  EXPECT_EQ(last->model, "new-model:7b");
  EXPECT_EQ(last->status, "ready") << last->message.value_or("");
}

}  // namespace
}  // namespace zurera

namespace zurera {
namespace {

TEST_F(ModelRunRoute, CatalogueQueriesThatCannotBeReadAre400) {
  const auto get = [&](const std::string& query) {
    auto reply =
        fixture.runtime.block_on(client.get(fixture.base_url() + "/api/client/models/hf-catalog?" + query));
    if (!reply) throw std::runtime_error(reply.error());
    return *reply;
  };
  const auto letters = get("q=llama&limit=ten");
  EXPECT_EQ(letters.status, 400u);
  EXPECT_EQ(letters.body, "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(get("server_id=a&server_id=b").body,
            "Failed to deserialize query string: duplicate field `server_id`");
  // %20%20 decodes to two spaces. A blank search is valid input and yields an empty list, not an
  // error.
  const auto blank = get("q=%20%20&limit=5");
  EXPECT_EQ(blank.status, 200u);
  EXPECT_EQ(blank.body, "[]");
}

}  // namespace
}  // namespace zurera
