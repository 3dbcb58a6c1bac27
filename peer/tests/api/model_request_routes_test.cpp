// The model-start and connection answer routes over a real socket: commands
// reach the open lobby session of their cluster, a cluster without a session
// is named on stderr, and swarm commands go to the swarm manager's queue
// (503 "channel closed" while no manager runs).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "lobby_session/session_keeper.hpp"
#include "peer/tests/support/client_api_fixture.hpp"
#include "platform/core/console.hpp"

namespace zurera {
namespace {

// Drives the model-start and connection answer routes over a real socket and reads the results
// straight from the queues behind them. The fixture opens a session for cluster c1 and keeps its
// channels, so a posted command can be taken out with a non-blocking receive as soon as the reply
// is in. Nothing else drains these queues, so commands stay in arrival order until a test takes
// them, and a test must account for what it left behind. Swarm commands need a queue placed in the
// peer state first.
class ModelRequestRoutesTest : public test::ClientApiFixture {
 protected:
  ModelRequestRoutesTest() : channels_(rt_.executor()) {
    // A session of cluster c1 is open: its channels are what the routes reach.
    state_->lobby_sessions->open("c1", nullptr, channels_);
  }

  std::optional<ModelStartAction> next_model_start() {
    std::optional<ModelStartAction> got;
    // try_receive runs the handler before it returns if a message is waiting, and does not run it
    // on an empty channel. An empty result therefore means that no command had arrived, and the
    // call cannot hang the test.
    channels_.model_start_actions->try_receive(
        [&](boost::system::error_code, ModelStartAction a) { got = a; });
    return got;
  }

  // The reply and what the route wrote to stderr meanwhile.
  std::pair<test::RawReply, std::string> call_err(const std::string& target, const std::string& body) {
    testing::internal::CaptureStderr();
    auto reply = call("POST", target, body);
    // Flushed while the capture is still on, so that pending console output counts for this call.
    // Reading the captured text also ends the capture, which must happen before the next case
    // starts one.
    platform::core::console::flush();
    return {reply, testing::internal::GetCapturedStderr()};
  }

  SessionChannels channels_;
};

TEST_F(ModelRequestRoutesTest, ASwarmRequestReachesTheSwarmManagersQueue) {
  auto queue = std::make_shared<ModelStartChannel>(rt_.executor(), 4);
  // The test keeps its own pointer to the queue and plays the manager: the route fills it, the
  // test empties it.
  state_->peer_state->with([&](PeerStateRecord& peer) { peer.swarm_model_starts = queue; });
  const auto reply = call("POST", "/api/client/models/request", R"({"model":"qwen","swarm_id":"s1"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  std::optional<ModelStartAction> got;
  queue->try_receive([&](boost::system::error_code, ModelStartAction a) { got = a; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->model, "qwen");
  EXPECT_EQ(got->swarm_id, "s1");
  EXPECT_FALSE(next_model_start()) << "nothing went to the cluster session";
}

TEST_F(ModelRequestRoutesTest, ARequestReachesItsClustersSession) {
  const auto first = call("POST", "/api/client/models/request", R"({"model":"llama3:8b","cluster_id":"c1"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  const std::string req_id = nlohmann::json::parse(first.body)["req_id"];
  // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      req_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(first.body, R"({"req_id":")" + req_id + R"("})");
  const auto sent = next_model_start();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, ModelStartAction::Kind::request);
  EXPECT_EQ(sent->req_id, req_id);
  EXPECT_EQ(sent->model, "llama3:8b");
  EXPECT_EQ(sent->cluster_id, "c1");
  EXPECT_FALSE(sent->swarm_id);

  const auto second =
      call("POST", "/api/client/models/request", R"({"model":"llama3:8b","cluster_id":"c1"})");
  EXPECT_NE(nlohmann::json::parse(second.body)["req_id"], req_id);

  const auto answer =
      call("POST", "/api/client/models/respond", R"({"req_id":"r-9","accept":false,"cluster_id":"c1"})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.body.empty());
  // The first request was taken above, but the second still heads the queue. Without this receive,
  // the check below would look at a request instead of the answer.
  next_model_start();  // the second request
  const auto response = next_model_start();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->kind, ModelStartAction::Kind::respond);
  EXPECT_EQ(response->req_id, "r-9");
  EXPECT_FALSE(response->accept);

  EXPECT_EQ(
      call("POST", "/api/client/connection/respond", R"({"req_id":"c-3","accept":true,"cluster_id":"c1"})")
          .status,
      200u);
  std::optional<ConnectionAction> connection;
  // Connection answers travel on a channel of their own, so the model-start queue is not touched
  // here.
  channels_.connection_actions->try_receive(
      [&](boost::system::error_code, ConnectionAction a) { connection = a; });
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->req_id, "c-3");
  EXPECT_TRUE(connection->accept);
}

TEST_F(ModelRequestRoutesTest, CommandsWithoutASessionOrWithoutAManager) {
  const struct {
    std::string target;
    std::string body;
    unsigned status;
    std::string stderr_line;
  } cases[] = {
      {"/api/client/models/request", R"({"model":"m","cluster_id":"c2"})", 200,
       "Not connected to cluster c2 for model start"},
      {"/api/client/models/respond", R"({"req_id":"r","accept":true,"cluster_id":"c2"})", 200,
       "Not connected to cluster c2 for model start"},
      {"/api/client/connection/respond", R"({"req_id":"r","accept":true,"cluster_id":"c2"})", 200,
       "Not connected to cluster c2 for connection respond"},
      // Without any id the command is dropped without a word.
      {"/api/client/models/request", R"({"model":"m"})", 200, ""},
      {"/api/client/connection/respond", R"({"req_id":"r","accept":true})", 200, ""},
      // A swarm id, even an empty one, names the swarm side, which has no manager here.
      {"/api/client/models/request", R"({"model":"m","cluster_id":"c1","swarm_id":""})", 503, ""},
      {"/api/client/models/respond", R"({"req_id":"r","accept":true,"swarm_id":"s"})", 503, ""},
      {"/api/client/models/request", R"({"cluster_id":"c1"})", 422, ""},
      {"/api/client/models/respond", R"({"req_id":"r"})", 422, ""},
      {"/api/client/connection/respond", R"({"req_id":"r","accept":"yes"})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto [reply, err] = call_err(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body << ": " << reply.body;
    if (c.status == 503) {
      EXPECT_EQ(reply.body, "channel closed");
    }
    if (c.stderr_line.empty()) {
      // Only the "Not connected" wording is ruled out; other stderr output does not fail the case.
      EXPECT_EQ(err.find("Not connected"), std::string::npos) << c.body << ": " << err;
    } else {
      EXPECT_NE(err.find(c.stderr_line), std::string::npos) << c.body << ": " << err;
    }
  }
  // Two of the cases name c1, whose session is open: the one with an empty swarm id and the one
  // without a model. Both were refused without queueing anything.
  EXPECT_FALSE(next_model_start());  // nothing reached cluster c1
}

}  // namespace
}  // namespace zurera
