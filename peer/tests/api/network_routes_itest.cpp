// The cluster, swarm, membership-state and peer routes over a real socket,
// against the fake lobby, a real store and a configuration file in a temporary
// folder, with the managers' channels as real bounded channels that nobody
// drains: what each route answers (plain-text errors, bare statuses for the
// peer routes), what it saves, and what it tells the managers.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/client_config_json.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/client_api_fixture.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/eventually.hpp"
#include "peer/tests/support/peer_program.hpp"
#include "peer/tests/support/resync_probe.hpp"
#include "peer/tests/support/run_coroutine.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/json/uuid.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeLobby;
using test::ScopedEnv;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
const char* kNewService =
    R"({"has_existing_service":false,"terms_accepted":true,"service_name":"acme","service_password":"pw",)"
    R"("contact_email":"a@b.c"})";

// A ban as the lobby session stores it.
boost::asio::awaitable<void> ban_as_lobby(TxDb db, std::string peer_id) {
  std::string source = "system";
  std::optional<std::string> reason = "lobby";
  auto banned =
      co_await tx_db_block_peer(std::move(db), std::move(peer_id), std::move(source), std::move(reason));
  EXPECT_TRUE(banned) << banned.error();
}

std::string saved_cluster_id(const std::filesystem::path& path) {
  auto config = read_client_config(test::read_file(path));
  if (!config || config->clusters.empty()) return {};
  return config->clusters[0].cluster_id;
}

ClientConfig with_memberships(std::vector<ClusterMembership> clusters,
                              std::vector<SwarmMembership> swarms = {}) {
  ClientConfig config;
  config.clusters = std::move(clusters);
  config.swarms = std::move(swarms);
  return config;
}

// A lobby route's programmed plain-text answer.
FakeLobby::Override text_answer(unsigned status, std::string body) {
  auto answer = FakeLobby::Override::reply(status, std::move(body));
  answer.content_type = "text/plain";
  return answer;
}

class NetworkRoutesTest : public test::ClientApiFixture {
 protected:
  NetworkRoutesTest() {
    lobby_->set_peer_registration("open");
    restart({});
  }

  void restart(ClientConfig config) {
    resync_ = {make_resync_channel(rt_.executor()), make_resync_channel(rt_.executor())};
    moderation_ = std::make_shared<PeerModerationChannel>(rt_.executor(), 32);
    start(std::move(config));
  }

  // Registers a new service; the registration joins "europe". Its own
  // notifications are taken, so each test counts only its own.
  std::string register_peer() {
    const auto reply = call("POST", "/api/client/register", kNewService);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    cluster_notes();
    start_messages();
    return json::parse(reply.body)["peer_id"];
  }

  std::size_t cluster_notes() { return test::take_notifications(*resync_.cluster); }
  std::size_t swarm_notes() { return test::take_notifications(*resync_.swarm); }

  std::vector<PeerModerationAction> moderation_actions() {
    std::vector<PeerModerationAction> actions;
    while (moderation_->try_receive([&](boost::system::error_code, PeerModerationAction action) {
      actions.push_back(std::move(action));
    })) {
    }
    return actions;
  }

  std::string file_text() { return test::read_file(dir_.path() / "client_config.json"); }

  // A plain-text error: the status and exactly the text.
  void expect_text(const test::RawReply& reply, unsigned status, const std::string& text) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.header("content-type"), kPlain);
    EXPECT_EQ(reply.body, text);
  }

  const FakeLobby::Cluster lab_ = lobby_->add_cluster(FakeLobby::Cluster::named("team", "s3cret"));
};

TEST_F(NetworkRoutesTest, ClustersAreCreatedJoinedListedAndLeft) {
  const std::string peer_id = register_peer();

  // Create: the lobby gets the body in key order; the reply and the file hold the membership.
  auto created = call("POST", "/api/client/clusters/create", R"({"name":"crew","password":" pw1 "})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const json view = json::parse(created.body);
  const std::string crew_id = view["cluster_id"];
  EXPECT_EQ(created.body, R"({"cluster_id":")" + crew_id + R"(","name":"crew","visibility":"private"})");
  EXPECT_EQ(lobby_->requests("/api/clusters/create").back().body,
            R"({"created_by_peer_id":")" + peer_id +
                R"(","name":"crew","password":" pw1 ","visibility":"private"})");
  EXPECT_EQ(cluster_notes(), 1u);
  ClientConfig file = saved();
  ASSERT_EQ(file.clusters.size(), 2u);
  EXPECT_EQ(file.clusters[1].room_secret, " pw1 ");
  EXPECT_EQ(file.clusters[1].cluster_password, " pw1 ");
  EXPECT_EQ(file.clusters[1].connected, true);

  // Joining a private cluster by id (any UUID form) and name; rejoining keeps its stored secret.
  std::string upper = lab_.id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto joined = call("POST", "/api/client/clusters/join",
                     R"({"cluster_id":" {)" + upper + R"(} ","name":" team ","password":"s3cret"})");
  ASSERT_EQ(joined.status, 200u) << joined.body;
  EXPECT_EQ(lobby_->requests("/api/clusters/join").back().body,
            R"({"cluster_id":")" + lab_.id + R"(","name":"team","password":"s3cret"})");
  EXPECT_EQ(json::parse(joined.body)["cluster_id"], lab_.id);
  auto rejoined = call("POST", "/api/client/clusters/join", R"({"name":"team","password":"s3cret"})");
  ASSERT_EQ(rejoined.status, 200u) << rejoined.body;
  EXPECT_EQ(cluster_notes(), 2u);
  file = saved();
  ASSERT_EQ(file.clusters.size(), 3u);
  EXPECT_EQ(file.clusters[2].room_secret, "s3cret");

  // The list shows every membership in order, but no secret.
  auto listed = call("GET", "/api/client/clusters");
  ASSERT_EQ(listed.status, 200u);
  const json list = json::parse(listed.body)["clusters"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "europe");
  EXPECT_EQ(list[1]["cluster_id"], crew_id);
  EXPECT_EQ(list[2]["cluster_id"], lab_.id);
  EXPECT_EQ(listed.body.find("room_secret"), std::string::npos);
  EXPECT_EQ(listed.body.find("cluster_password"), std::string::npos);
  EXPECT_EQ(listed.body.find("s3cret"), std::string::npos);

  // Leaving removes the membership; an unknown id is still saved and announced;
  // leaving the last one clears the legacy cluster name.
  EXPECT_EQ(call("DELETE", "/api/client/clusters/" + crew_id).status, 204u);
  EXPECT_EQ(call("DELETE", "/api/client/clusters/no-such-cluster").status, 204u);
  EXPECT_EQ(cluster_notes(), 2u);
  file = saved();
  ASSERT_EQ(file.clusters.size(), 2u);
  EXPECT_EQ(shared_->snapshot().cluster, "europe");  // the legacy name is kept in memory only
  for (const auto& m : file.clusters)
    EXPECT_EQ(call("DELETE", "/api/client/clusters/" + m.cluster_id).status, 204u);
  EXPECT_TRUE(shared_->snapshot().clusters.empty());
  EXPECT_FALSE(shared_->snapshot().cluster);
  EXPECT_EQ(swarm_notes(), 0u);
}

TEST_F(NetworkRoutesTest, ClusterRouteFailuresAnswerPlainTextAndChangeNothing) {
  // Not registered: refused before the lobby, also for a public cluster.
  expect_text(call("POST", "/api/client/clusters/create", R"({"visibility":"public"})"), 400,
              "peer not registered");
  EXPECT_TRUE(lobby_->requests("/api/clusters/create").empty());
  register_peer();
  const std::string before = file_text();

  lobby_->set_override("/api/clusters/create", text_answer(500, "boom"));
  const struct {
    const char* path;
    const char* body;
    unsigned status;
    std::string text;
  } cases[] = {
      {"/api/client/clusters/create", R"({"visibility":"PUBLIC"})", 403,
       "public clusters can only be created via admin API"},
      {"/api/client/clusters/create", R"({"visibility":" public"})", 502,
       "Cluster creation failed (500 Internal Server Error): boom"},
      {"/api/client/clusters/join", R"({"cluster_id":"  ","name":" "})", 400,
       "cluster_id or name required (private clusters need both)"},
      {"/api/client/clusters/join", "{}", 400, "cluster_id or name required (private clusters need both)"},
      {"/api/client/clusters/join", R"({"name":"nowhere"})", 502,
       "Cluster join failed (404 Not Found): cluster not found"},
      {"/api/client/clusters/join",
       R"({"cluster_id":")"
       "00000000-0000-4000-8000-000000000000"
       R"("})",
       502, "Cluster join failed (404 Not Found): cluster not found"},
      {"/api/client/clusters/join",
       R"({"cluster_id":")"
       "00000000-0000-4000-8000-000000000000"
       R"(","name":"team"})",
       502, "Private cluster join failed (404 Not Found): cluster not found"},
      {"/api/client/clusters/join", R"({"name":"team","password":"wrong"})", 502,
       "Cluster join failed (403 Forbidden): wrong cluster password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_text(call("POST", c.path, c.body), c.status, c.text);
  }
  // A cluster id that is not a UUID never reaches the lobby.
  const auto joins = lobby_->requests("/api/clusters/join").size();
  const auto bad_id =
      call("POST", "/api/client/clusters/join", R"({"cluster_id":"not-a-uuid","name":"team"})");
  EXPECT_EQ(bad_id.status, 502u);
  EXPECT_FALSE(bad_id.body.empty());
  EXPECT_EQ(lobby_->requests("/api/clusters/join").size(), joins);
  // An unreadable body is the reader's refusal.
  EXPECT_EQ(call("POST", "/api/client/clusters/join", "{").status, 400u);
  // A lobby that drops the connection: 502 with the client's text.
  lobby_->set_override("/api/clusters/join", FakeLobby::Override::dropped());
  const auto dropped = call("POST", "/api/client/clusters/join", R"({"name":"team"})");
  EXPECT_EQ(dropped.status, 502u);
  EXPECT_FALSE(dropped.body.empty());

  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(cluster_notes(), 0u);
}

TEST_F(NetworkRoutesTest, PublicClusterListIsSignedOnceRegisteredAndReducedToThreeMembers) {
  // Unregistered: no query at all.
  auto listed = call("GET", "/api/client/clusters/public");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(lobby_->requests("/api/clusters").back().target, "/api/clusters");
  const std::string europe_id = json::parse(listed.body)[0]["cluster_id"];
  EXPECT_EQ(
      listed.body.rfind(R"([{"cluster_id":")" + europe_id + R"(","name":"europe","continent":"EU"},)", 0), 0u)
      << listed.body;
  EXPECT_EQ(json::parse(listed.body).size(), 3u);
  EXPECT_EQ(listed.body.find("password_protected"), std::string::npos);

  // Registered: signed, and the fake lobby checks the proof.
  const std::string peer_id = register_peer();
  listed = call("GET", "/api/client/clusters/public");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(lobby_->requests("/api/clusters")
                .back()
                .target.rfind("/api/clusters?peer_id=" + peer_id + "&timestamp=", 0),
            0u);

  lobby_->set_override("/api/clusters", text_answer(401, "nope"));
  expect_text(call("GET", "/api/client/clusters/public"), 502,
              "List clusters failed (401 Unauthorized): nope");
  lobby_->set_override("/api/clusters", FakeLobby::Override::reply(200, R"([{"cluster_id":"x"}])"));
  EXPECT_EQ(call("GET", "/api/client/clusters/public").status, 502u);

  // A stored peer id that is not a UUID cannot be signed: nothing is sent.
  lobby_->clear_override("/api/clusters");
  ClientConfig odd = shared_->snapshot();
  odd.peer_id = "not-a-uuid";
  restart(odd);
  const auto asked = lobby_->requests("/api/clusters").size();
  EXPECT_EQ(call("GET", "/api/client/clusters/public").status, 502u);
  EXPECT_EQ(lobby_->requests("/api/clusters").size(), asked);
}

TEST_F(NetworkRoutesTest, SwarmsAreCreatedJoinedAndLeftWithBootnodesFromBodyEnvironmentOrLobby) {
  lobby_->set_bootnodes({"/ip4/10.0.0.1/tcp/4001/p2p/QmLobby"});
  // Create on a peer without clusters: fresh ids, mode "swarm", the manager told and asked to start.
  auto created = call("POST", "/api/client/swarms", "{}");
  ASSERT_EQ(created.status, 200u) << created.body;
  const json made = json::parse(created.body);
  EXPECT_TRUE(platform::json::Uuid::parse(made["swarm_id"].get<std::string>()));
  EXPECT_TRUE(platform::json::Uuid::parse(made["p2p_token"].get<std::string>()));
  EXPECT_TRUE(made["name"].is_null());
  EXPECT_EQ(saved().p2p_mode, NetworkScope::swarm);
  EXPECT_EQ(swarm_notes(), 1u);
  EXPECT_EQ(start_messages(), 1u);
  EXPECT_EQ(cluster_notes(), 0u);

  // A new token: trimmed; no bootnodes in the body or the environment, so the lobby's.
  auto joined = call("POST", "/api/client/swarms/join", R"({"p2p_token":"  tok  ","name":"lab"})");
  ASSERT_EQ(joined.status, 200u) << joined.body;
  const std::string tok_id = json::parse(joined.body)["swarm_id"];
  EXPECT_EQ(joined.body, R"({"swarm_id":")" + tok_id + R"(","name":"lab","p2p_token":"tok"})");
  EXPECT_EQ(saved().swarms.back().bootnodes, std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001/p2p/QmLobby"});
  const auto lobby_asks = lobby_->requests("/api/public/p2p/bootnodes").size();
  EXPECT_EQ(lobby_asks, 1u);

  // Rejoining a known token: no lobby call, name replaced, connected again, bootnodes kept.
  ASSERT_EQ(call("POST", "/api/client/swarms/" + tok_id + "/disconnect").status, 204u);
  auto again = call("POST", "/api/client/swarms/join", R"({"p2p_token":"tok","name":"lab2"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(json::parse(again.body)["swarm_id"], tok_id);
  ClientConfig file = saved();
  ASSERT_EQ(file.swarms.size(), 2u);
  EXPECT_EQ(file.swarms[1].name, "lab2");
  EXPECT_EQ(file.swarms[1].connected, true);
  EXPECT_EQ(file.swarms[1].bootnodes.size(), 1u);

  // Body bootnodes are stored as given, else the environment's; neither asks the lobby.
  ASSERT_EQ(call("POST", "/api/client/swarms/join", R"({"p2p_token":"b","bootnodes":["/ip4/1.2.3.4/tcp/1"]})")
                .status,
            200u);
  {
    ScopedEnv env("ZURERA_BOOTNODES", " /ip4/5.6.7.8/tcp/2 ,, /ip4/9.9.9.9/tcp/3");
    ASSERT_EQ(call("POST", "/api/client/swarms/join", R"({"p2p_token":"e"})").status, 200u);
  }
  file = saved();
  EXPECT_EQ(file.swarms[2].bootnodes, std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"});
  EXPECT_EQ(file.swarms[3].bootnodes, (std::vector<std::string>{"/ip4/5.6.7.8/tcp/2", "/ip4/9.9.9.9/tcp/3"}));
  EXPECT_EQ(lobby_->requests("/api/public/p2p/bootnodes").size(), lobby_asks);

  // An unreachable lobby still joins, without bootnodes.
  lobby_->set_override("/api/public/p2p/bootnodes", FakeLobby::Override::dropped());
  ASSERT_EQ(call("POST", "/api/client/swarms/join", R"({"p2p_token":"lonely"})").status, 200u);
  EXPECT_TRUE(saved().swarms.back().bootnodes.empty());

  // The list already shows the new swarms, not yet connected to a peer.
  const json list = json::parse(call("GET", "/api/client/swarms").body);
  EXPECT_EQ(list["p2p_mode"], "swarm");
  ASSERT_EQ(list["swarms"].size(), 5u);
  EXPECT_EQ(list["swarms"][1]["swarm_id"], tok_id);
  EXPECT_EQ(list["swarms"][1]["p2p_connected"], false);

  // Refusals: a blank token is the route's, a missing one the reader's.
  swarm_notes();
  expect_text(call("POST", "/api/client/swarms/join", R"({"p2p_token":"   "})"), 400, "p2p_token required");
  EXPECT_EQ(call("POST", "/api/client/swarms/join", R"({"name":"x"})").status, 422u);
  EXPECT_EQ(swarm_notes(), 0u);

  // Leaving; an unknown id is saved and announced all the same; the mode stays.
  EXPECT_EQ(call("DELETE", "/api/client/swarms/" + tok_id).status, 204u);
  EXPECT_EQ(call("DELETE", "/api/client/swarms/unknown").status, 204u);
  EXPECT_EQ(swarm_notes(), 2u);
  file = saved();
  EXPECT_EQ(file.swarms.size(), 4u);
  EXPECT_EQ(file.p2p_mode, NetworkScope::swarm);
  EXPECT_EQ(json::parse(call("GET", "/api/client/swarms").body)["swarms"].size(), 4u);
}

TEST_F(NetworkRoutesTest, ASwarmOnAPeerWithClustersSwitchesTheModeToBoth) {
  register_peer();
  ASSERT_EQ(call("POST", "/api/client/swarms", R"({"name":"s","p2p_token":" t "})").status, 200u);
  const ClientConfig file = saved();
  EXPECT_EQ(file.p2p_mode, NetworkScope::both);
  EXPECT_EQ(file.swarms[0].p2p_token, " t ");
  EXPECT_EQ(file.swarms[0].name, "s");
}

TEST_F(NetworkRoutesTest, MembershipStateRoutesChangeTheFirstMatchOnlyAndAnnounceIt) {
  const ClusterMembership c = test::cluster("c1");
  SwarmMembership s = test::swarm("s1", "t");
  s.schedule_start = "08:00";
  restart(with_memberships({c, c}, {s}));  // a duplicate id: only the first changes
  ASSERT_EQ(json::parse(call("GET", "/api/client/swarms").body)["swarms"][0]["connected"], true);

  struct Case {
    const char* method;
    std::string path;
    const char* body;
  };
  for (const std::string kind : {"clusters", "swarms"}) {
    SCOPED_TRACE(kind);
    const std::string base = "/api/client/" + kind + (kind == "clusters" ? "/c1" : "/s1");
    for (const Case& k :
         {Case{"POST", base + "/connect", ""}, Case{"POST", base + "/disconnect", "{\"x\":1}"},
          Case{"POST", base + "/maintenance", R"({"enabled":true})"},
          Case{"PUT", base + "/schedule", R"({"enabled":true,"start":"25:99","end":null})"},
          Case{"PUT", base + "/schedule", "{}"}}) {
      SCOPED_TRACE(k.path);
      const auto reply = call(k.method, k.path, k.body);
      EXPECT_EQ(reply.status, 204u) << reply.body;
      EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(kind == "clusters" ? cluster_notes() : swarm_notes(), 5u);
    EXPECT_EQ(kind == "clusters" ? swarm_notes() : cluster_notes(), 0u);
  }
  const ClientConfig file = saved();
  EXPECT_EQ(file.clusters[0].connected, false);
  EXPECT_EQ(file.clusters[0].accepting_jobs, false);
  EXPECT_EQ(file.clusters[0].schedule_enabled, true);
  EXPECT_EQ(file.clusters[0].schedule_start, "25:99");
  EXPECT_FALSE(file.clusters[0].schedule_end);
  EXPECT_EQ(file.clusters[1], c);
  EXPECT_EQ(file.swarms[0].connected, false);
  EXPECT_EQ(file.swarms[0].accepting_jobs, false);
  EXPECT_EQ(file.swarms[0].schedule_start, "25:99");
  EXPECT_EQ(start_messages(), 5u);  // each swarm change asks for the swarm manager
  // The status view shows the saved flags at once, with no swarm manager running.
  const json view = json::parse(call("GET", "/api/client/swarms").body)["swarms"][0];
  EXPECT_EQ(view["connected"], false);
  EXPECT_EQ(view["accepting_jobs"], false);
  EXPECT_EQ(view["schedule_enabled"], true);
  const json status = json::parse(call("GET", "/api/client/status").body);
  EXPECT_EQ(status["clusters"][0]["connected"], false);
  EXPECT_EQ(status["swarms"][0]["accepting_jobs"], false);

  // Unknown ids (also by case or blanks) and bad bodies change and announce nothing.
  const std::string before = file_text();
  expect_text(call("POST", "/api/client/clusters/C1/connect"), 404, "cluster not found");
  expect_text(call("POST", "/api/client/clusters/%20c1/disconnect"), 404, "cluster not found");
  expect_text(call("PUT", "/api/client/swarms/s2/schedule", "{}"), 404, "swarm not found");
  expect_text(call("POST", "/api/client/swarms/nope/maintenance", R"({"enabled":false})"), 404,
              "swarm not found");
  EXPECT_EQ(call("POST", "/api/client/clusters/c1/maintenance", "{}").status, 422u);
  EXPECT_EQ(call("PUT", "/api/client/swarms/s1/schedule", R"({"start":5})").status, 422u);
  EXPECT_EQ(test::raw_http(server_->port(), "POST", "/api/client/clusters/c1/maintenance", {},
                           R"({"enabled":true})")
                .status,
            415u);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(cluster_notes() + swarm_notes(), 0u);
}

TEST_F(NetworkRoutesTest, NetworkWideActionsSetEveryMembershipAndTellBothManagers) {
  restart(with_memberships({test::cluster("c1"), test::cluster("c1")}, {test::swarm("s1", "t")}));

  EXPECT_EQ(call("POST", "/api/client/network/disconnect-all").status, 204u);
  ClientConfig file = saved();
  for (const auto& m : file.clusters) EXPECT_EQ(m.connected, false);
  EXPECT_EQ(file.swarms[0].connected, false);
  EXPECT_EQ(call("POST", "/api/client/network/pause-all", R"({"enabled":true})").status, 204u);
  EXPECT_EQ(call("POST", "/api/client/network/connect-all", "{\"ignored\":1}").status, 204u);
  file = saved();
  for (const auto& m : file.clusters) {
    EXPECT_EQ(m.connected, true);
    EXPECT_EQ(m.accepting_jobs, false);  // a reconnect leaves the pause alone
  }
  EXPECT_EQ(file.swarms[0].accepting_jobs, false);
  EXPECT_EQ(cluster_notes(), 3u);
  EXPECT_EQ(swarm_notes(), 3u);
  EXPECT_EQ(start_messages(), 0u);
  EXPECT_EQ(call("POST", "/api/client/network/pause-all", "{}").status, 422u);
  EXPECT_EQ(cluster_notes(), 0u);

  // No memberships at all: still saved and announced.
  restart({});
  EXPECT_EQ(call("POST", "/api/client/network/connect-all").status, 204u);
  EXPECT_EQ(cluster_notes(), 1u);
  EXPECT_EQ(swarm_notes(), 1u);
}

TEST_F(NetworkRoutesTest, RoutesNeverWaitOnManagersThatDoNotRun) {
  restart(with_memberships({test::cluster("c1")}));
  // Nobody drains: the channels fill up, and the routes answer all the same.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(call("POST", "/api/client/clusters/c1/disconnect").status, 204u);
    EXPECT_EQ(call("POST", "/api/client/swarms", "{}").status, 200u);
    EXPECT_EQ(call("POST", "/api/client/network/connect-all").status, 204u);
  }
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(call("POST", "/api/client/peers/p" + std::to_string(i) + "/block").status, 200u);
  EXPECT_EQ(cluster_notes(), kResyncChannelCapacity);
  EXPECT_EQ(swarm_notes(), kResyncChannelCapacity);
  EXPECT_EQ(moderation_actions().size(), 32u);
  // A closed channel (a manager gone) is no failure either.
  resync_.cluster->close();
  moderation_->close();
  EXPECT_EQ(call("POST", "/api/client/clusters/c1/connect").status, 204u);
  EXPECT_EQ(call("POST", "/api/client/peers/p1/report", R"({"reason":"x"})").status, 200u);
}

TEST_F(NetworkRoutesTest, LobbyCallsHoldNoConfigurationLock) {
  using namespace std::chrono_literals;
  register_peer();
  const std::string europe = saved().clusters[0].cluster_id;
  const auto joins = lobby_->requests("/api/clusters/join").size();
  // The lobby takes its time over a cluster join and over the bootnodes.
  lobby_->set_override("/api/clusters/join", FakeLobby::Override::after(4s));
  lobby_->set_override("/api/public/p2p/bootnodes", FakeLobby::Override::after(4s));
  std::atomic<int> finished{0};
  test::RawReply cluster_join;
  test::RawReply swarm_join;
  std::thread cluster_caller([&] {
    cluster_join = call("POST", "/api/client/clusters/join", R"({"name":"lab"})");
    ++finished;
  });
  std::thread swarm_caller([&] {
    swarm_join = call("POST", "/api/client/swarms/join", R"({"p2p_token":"slow"})");
    ++finished;
  });
  bool both_asked = false;
  for (int i = 0; i < 200 && !both_asked; ++i) {
    both_asked = lobby_->requests("/api/clusters/join").size() > joins &&
                 !lobby_->requests("/api/public/p2p/bootnodes").empty();
    if (!both_asked) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(both_asked);

  // While both wait on the lobby, other routes read and change the configuration.
  EXPECT_EQ(call("GET", "/api/client/clusters").status, 200u);
  EXPECT_EQ(call("POST", "/api/client/clusters/" + europe + "/disconnect").status, 204u);
  EXPECT_EQ(finished.load(), 0);
  cluster_caller.join();
  swarm_caller.join();
  ASSERT_EQ(cluster_join.status, 200u) << cluster_join.body;
  ASSERT_EQ(swarm_join.status, 200u) << swarm_join.body;

  // Each join adds to the configuration as it stands then: the change made meanwhile stays.
  const ClientConfig file = saved();
  ASSERT_EQ(file.clusters.size(), 2u);
  EXPECT_EQ(file.clusters[0].connected, false);
  EXPECT_EQ(file.clusters[1].name, "lab");
  ASSERT_EQ(file.swarms.size(), 1u);
  EXPECT_EQ(file.swarms[0].p2p_token, "slow");
}

TEST_F(NetworkRoutesTest, ASaveThatFailsAnswers500AndAnnouncesNothing) {
  restart(with_memberships({test::cluster("c1")}));
  // The configuration's folder is a file: nothing can be written under it.
  test::write_file(dir_.path() / "blocker", "");
  ScopedEnv unwritable("ZURERA_CONFIG_PATH", (dir_.path() / "blocker" / "client_config.json").string());
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"DELETE", "/api/client/clusters/c1", ""},
           {"POST", "/api/client/clusters/c1/disconnect", ""},
           {"POST", "/api/client/swarms", "{}"},
           {"POST", "/api/client/network/disconnect-all", ""},
           {"POST", "/api/client/network/pause-all", R"({"enabled":true})"}}) {
    SCOPED_TRACE(path);
    const auto reply = call(method, path, body);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.header("content-type"), kPlain);
    EXPECT_FALSE(reply.body.empty());
  }
  EXPECT_EQ(cluster_notes() + swarm_notes(), 0u);
  EXPECT_EQ(start_messages(), 0u);
}

TEST_F(NetworkRoutesTest, PeersAreBlockedUnblockedAndReportedWithBareStatuses) {
  const std::string own = register_peer();
  const std::string other = "9c1e0b7a-1111-4000-8000-00000000000a";

  // Block: any body or none; the reason is kept as sent; the manager is told.
  for (const char* body : {"", "{}", "not json"}) {
    const auto reply =
        call("POST", "/api/client/peers/p-" + std::string(body[0] ? "x" : "y") + "/block", body);
    EXPECT_EQ(reply.status, 200u) << body;
  }
  auto blocked = call("POST", "/api/client/peers/" + other + "/block", R"({"reason":"  slow  "})");
  ASSERT_EQ(blocked.status, 200u);
  EXPECT_EQ(blocked.body, R"({"peer_id":")" + other + R"(","blocked":true})");
  auto actions = moderation_actions();
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions.back().kind, PeerModerationAction::Kind::disconnect);
  EXPECT_EQ(actions.back().peer_id, other);

  json list = json::parse(call("GET", "/api/client/peers/blocked").body)["peers"];
  ASSERT_EQ(list.size(), 3u);
  for (const auto& p : list) {
    EXPECT_EQ(p["source"], "local");
    if (p["peer_id"] == other) {
      EXPECT_EQ(p["reason"], "  slow  ");
    }
  }

  // Report: the trimmed reason is stored and sent on.
  auto reported = call("POST", "/api/client/peers/" + other + "/report", R"({"reason":"  slow  "})");
  ASSERT_EQ(reported.status, 200u);
  EXPECT_EQ(reported.body, R"({"peer_id":")" + other + R"(","reported":true,"blocked_locally":true})");
  actions = moderation_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, PeerModerationAction::Kind::report);
  EXPECT_EQ(actions[0].reason, "slow");
  list = json::parse(call("GET", "/api/client/peers/blocked").body)["peers"];
  EXPECT_EQ(list[0]["peer_id"], other);  // newest first
  EXPECT_EQ(list[0]["reason"], "slow");

  // Refusals are bare statuses and change nothing.
  const struct {
    const char* method;
    std::string path;
    const char* body;
    unsigned status;
  } refusals[] = {
      {"POST", "/api/client/peers/" + own + "/block", R"({"reason":"me"})", 400},
      {"POST", "/api/client/peers/" + own + "/report", R"({"reason":"me"})", 400},
      {"POST", "/api/client/peers/fresh/report", "", 400},
      {"POST", "/api/client/peers/fresh/report", R"({"reason":" \t "})", 400},
      {"POST", "/api/client/peers/fresh/report", R"({"reason":null})", 400},
      {"DELETE", "/api/client/peers/fresh/block", "", 404},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    const auto reply = call(r.method, r.path, r.body);
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_TRUE(moderation_actions().empty());
  EXPECT_EQ(json::parse(call("GET", "/api/client/peers/blocked").body)["peers"].size(), 3u);

  // Unblock removes any record, a lobby ban too, once.
  test::run(ban_as_lobby(state_->tx_db, "banned"));
  for (const std::string& id : {other, std::string("banned")}) {
    auto unblocked = call("DELETE", "/api/client/peers/" + id + "/block");
    EXPECT_EQ(unblocked.status, 200u);
    EXPECT_EQ(unblocked.body, R"({"peer_id":")" + id + R"(","blocked":false})");
    EXPECT_EQ(call("DELETE", "/api/client/peers/" + id + "/block").status, 404u);
  }
  EXPECT_TRUE(moderation_actions().empty());
}

// The zurera-peer program, set up through its own API against the fake lobby:
// its cluster manager keeps the lobby session that a disconnect ends and a
// connect opens again, and a report reaches the lobby through it.
TEST(NetworkRoutesProgram, ResyncsReachTheClusterManagerAndReportsReachTheLobby) {
  using namespace std::chrono_literals;
  platform::runtime::Runtime rt{1};
  auto lobby = FakeLobby::start(rt.executor());
  ASSERT_TRUE(lobby) << lobby.error();
  (*lobby)->add_cluster(FakeLobby::Cluster::named("europe"));
  (*lobby)->set_peer_registration("open");
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  test::TempDir dir;
  ClientConfig config = test::set_up_config(llm.base_url());
  config.peer_id.reset();
  config.service_id.reset();
  config.setup_complete = false;
  test::write_file(dir.path() / "client_config.json", write_client_config(config));
  // Port 0: the program takes a free port and names it.
  test::PeerRun run((*lobby)->address(),
                    {"ZURERA_CONFIG_PATH=" + (dir.path() / "client_config.json").string(),
                     "ZURERA_GEO_LOOKUP_URL=" + (*lobby)->base_url() + "/no-geo"});
  test::ChildProcess& peer = *run.peer;
  ASSERT_TRUE(run.wait_ready(30s)) << peer.out() << peer.err();
  const std::uint16_t port = run.port;
  const auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return test::raw_http(port, method, path, test::kJson, body);
  };
  const auto eventually = [](auto check) { return test::eventually(check, 30s, 100ms); };

  const auto registered = api("POST", "/api/client/register", kNewService);
  ASSERT_EQ(registered.status, 200u) << registered.body;
  ASSERT_TRUE(eventually([&] { return (*lobby)->open_sockets() == 1; })) << peer.out() << peer.err();
  const std::string cluster_id = saved_cluster_id(dir.path() / "client_config.json");

  ASSERT_EQ(api("POST", "/api/client/clusters/" + cluster_id + "/disconnect").status, 204u);
  EXPECT_TRUE(eventually([&] { return (*lobby)->open_sockets() == 0; }));
  const auto accepted = (*lobby)->accepted_sockets();
  ASSERT_EQ(api("POST", "/api/client/clusters/" + cluster_id + "/connect").status, 204u);
  EXPECT_TRUE(
      eventually([&] { return (*lobby)->open_sockets() == 1 && (*lobby)->accepted_sockets() > accepted; }));

  const std::string target = "7d2f3c1a-2222-4000-8000-00000000000b";
  const auto reported = api("POST", "/api/client/peers/" + target + "/report", R"({"reason":" spam "})");
  ASSERT_EQ(reported.status, 200u);
  EXPECT_TRUE(eventually([&] {
    for (const auto& frame : (*lobby)->frames("reportpeer")) {
      const json message = json::parse(frame.text);
      if (message.value("target_peer_id", "") == target && message.value("reason", "") == "spam") return true;
    }
    return false;
  })) << peer.out();

  peer.signal(SIGTERM);
  EXPECT_EQ(peer.wait(10s), 0);
}

}  // namespace
}  // namespace zurera
