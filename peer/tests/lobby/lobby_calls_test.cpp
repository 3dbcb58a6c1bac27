/*
 * Runs the config fetch and the join-by-name call against a FakeLobby on a local address, and
 * checks the status text and join body builders directly. The fixture starts a new fake for each
 * test that uses it, and its helpers block the test thread until the coroutine has a result. Tests
 * steer the fake by overriding the reply for one path, then compare the decoded value or the exact
 * error text. Stopping the fake comes last in a test, since nothing starts it again.
 */
#include "lobby/lobby_calls.hpp"

#include <gtest/gtest.h>

#include "lobby/lobby_http_client.hpp"
#include "lobby/lobby_reply.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using test::FakeLobby;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class LobbyCallsTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so lobby_ is not null in the tests.
  void SetUp() override {
    auto lobby = FakeLobby::start(runtime_.executor());
    ASSERT_TRUE(lobby) << lobby.error();
    lobby_ = std::move(*lobby);
  }

  Result<LobbyConfigResponse> config() {
    return runtime_.block_on(fetch_lobby_config(client_, lobby_->address()));
  }
  Result<ClusterResponse> join(std::string name, std::optional<std::string> password = std::nullopt) {
    return runtime_.block_on(
        join_cluster_via_lobby(client_, lobby_->address(), std::move(name), std::move(password)));
  }

  // Members are built in this order and destroyed in reverse. The variable therefore has no value
  // before client_ is built, and client_ and lobby_ are gone before the runtime whose executor the
  // fake was started on.
  test::ScopedEnv tls_env_{"ZURERA_LOBBY_TLS", std::nullopt};
  platform::runtime::Runtime runtime_{2};
  std::unique_ptr<FakeLobby> lobby_;
  http::Client client_ = build_lobby_http_client().value();
};

TEST(LobbyReply, StatusTexts) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(502), "502 Bad Gateway");
  // A code without a registered reason phrase still yields a text, so error messages keep the same
  // shape for it.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(409), "409 Conflict");
}

TEST_F(LobbyCallsTest, ConfigProbe) {
  const std::string pattern = "/api/public/config";
  // No override is set yet, so this is the fake's own default reply.
  EXPECT_EQ(config().value().peer_registration, "register");

  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // a prefix when it ends in "*"
  };
  // An empty error marks a reply that must decode; the unknown key "other" in that row is ignored.
  // The 404 row has an empty body, and its message still ends in a colon and a space.
  for (const Case& c : {Case{200, R"({"peer_registration":"invite_only","other":1})", ""},
                        Case{200, "{}", "error decoding response body: missing field `peer_registration`*"},
                        Case{200, R"({"peer_registration":null})", "error decoding response body: *"},
                        Case{503, "down", "Lobby config fetch failed (503 Service Unavailable): down"},
                        Case{404, "", "Lobby config fetch failed (404 Not Found): "},
                        Case{599, "x", "Lobby config fetch failed (599 <unknown status code>): x"}}) {
    // Setting an override again for the same path replaces the one from the previous row.
    lobby_->set_override(pattern, FakeLobby::Override::reply(c.status, c.body));
    auto reply = config();
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->peer_registration, "invite_only");
    } else if (c.error.ends_with('*')) {
      ASSERT_FALSE(reply);
      // Drops the star before comparing: "error decoding response body: *" only requires the text
      // up to the space after the colon, so the decoder's own wording is left open.
      EXPECT_TRUE(reply.error().starts_with(c.error.substr(0, c.error.size() - 1))) << reply.error();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    }
  }
  lobby_->stop();
  auto unreachable = config();
  ASSERT_FALSE(unreachable);
  // The stop closes the listener asynchronously: a connection that slipped into
  // its backlog is reset instead of refused. Either way the lobby is unreachable.
  EXPECT_TRUE(unreachable.error().starts_with("Lobby unreachable at http://" + lobby_->address() +
                                              "/api/public/config: "))
      << unreachable.error();
}

// The name loses its outer white space, including the non-ASCII U+3000. A password of blanks
// becomes null, but any other is sent untouched: " p w " keeps its outer spaces, since they may be
// part of it.
TEST_F(LobbyCallsTest, JoinBodies) {
  EXPECT_EQ(cluster_join_body("  europe \u3000", std::nullopt), R"({"name":"europe","password":null})");
  EXPECT_EQ(cluster_join_body("europe", "   "), R"({"name":"europe","password":null})");
  EXPECT_EQ(cluster_join_body("europe", ""), R"({"name":"europe","password":null})");
  EXPECT_EQ(cluster_join_body("europe", " p w "), R"({"name":"europe","password":" p w "})");
}

TEST_F(LobbyCallsTest, JoinByName) {
  const auto europe = lobby_->add_cluster(FakeLobby::Cluster::named("europe", " p w "));
  auto joined = join("  europe ", " p w ");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->cluster_id.to_string(), europe.id);
  EXPECT_EQ(joined->name, "europe");
  EXPECT_EQ(joined->visibility, "public");
  // Must stay ahead of the two joins below, because back() is the latest request and they would
  // replace it.
  EXPECT_EQ(lobby_->requests("/api/clusters/join").back().body, R"({"name":"europe","password":" p w "})");

  auto wrong = join("europe", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Cluster join failed (403 Forbidden): wrong cluster password");
  auto missing = join("asia");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cluster join failed (404 Not Found): cluster not found");
}

// A reply may carry the id as room_id, which then fills cluster_id; fields it leaves out stay
// empty.
TEST_F(LobbyCallsTest, JoinReplies) {
  const std::string pattern = "/api/clusters/join";
  lobby_->set_override(pattern,
                       FakeLobby::Override::reply(200, std::string(R"({"room_id":")") + kId + "\"}"));
  auto by_room = join("x");
  ASSERT_TRUE(by_room) << by_room.error();
  EXPECT_EQ(by_room->cluster_id.to_string(), kId);
  EXPECT_EQ(by_room->visibility, std::nullopt);

  // No id at all, both id keys together (refused even though the two values are equal), and a body
  // that is not JSON. All three come with status 200, so the failure is the decoder's and not the
  // status check's.
  for (std::string body :
       {std::string(R"({"name":"x"})"),
        std::string(R"({"cluster_id":")") + kId + R"(","room_id":")" + kId + "\"}", std::string("<html>")}) {
    lobby_->set_override(pattern, FakeLobby::Override::reply(200, body));
    auto bad = join("x");
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().starts_with("error decoding response body: ")) << bad.error();
  }

  // The client's own text, with no "Lobby unreachable at" before it: the
  // connect step's, or the read step's when the join went out on a kept
  // connection that the stopping lobby then dropped (a POST is not sent twice).
  lobby_->stop();
  auto refused = join("x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("connect") || refused.error().starts_with("read: "))
      << refused.error();
}

}  // namespace
}  // namespace zurera
