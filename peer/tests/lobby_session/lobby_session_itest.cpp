// Lobby sessions against the fake lobby on loopback: real WebSockets, real
// signatures, a real store.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/client_server.hpp"
#include "lobby/lobby_http_client.hpp"
#include "lobby/peer_registration.hpp"
#include "lobby/usage_report.hpp"
#include "lobby_session/cluster_status.hpp"
#include "lobby_session/lobby_connect.hpp"
#include "lobby_session/session_keeper.hpp"
#include "lobby_session/session_loop.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/lobby_session_fixture.hpp"
#include "peer/tests/support/lobby_session_peer.hpp"
#include "peer/tests/support/raw_http.hpp"
#include "peer/tests/support/run_on.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/test_app_state.hpp"
#include "peer_core/app_state.hpp"
#include "peer_core/cluster_sessions.hpp"
#include "peer_core/peer_core_parts.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/http/tests/test_certificates.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeLobby;
using test::TempDir;
using namespace std::chrono_literals;

using test::eventually;
using test::LobbySessionTest;
using test::SessionPeer;

constexpr auto kBound = 10s;  // bound on a wait that should end well before

// Throws on text that is not JSON, which fails the test at once. That suits the frames looked at
// here, which are the peer's own output or a reply of the fake; a frame that may be malformed
// would need the non-throwing parse.
json parsed(const FakeLobby::Frame& frame) {
  return json::parse(frame.text);
}

// Sets only the name and the loaded flag. A test that needs a model present on the server but not
// in memory builds a FakeModel itself and leaves the flag alone, as the "secret" and "alpha"
// models further down do.
test::FakeModel loaded_model(std::string name) {
  test::FakeModel model;
  model.name = std::move(name);
  model.loaded = true;
  return model;
}

// The cluster's entry of GET /api/client/status from a client server.
json api_cluster_status(std::uint16_t port, const std::string& cluster_id) {
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, which
  // is_object() rejects. The caller then gets a null value, and indexing that with
  // "lobby_connected" gives null again, so its comparison with true fails as an ordinary
  // expectation instead of throwing.
  const json status = json::parse(test::raw_http(port, "GET", "/api/client/status").body, nullptr, false);
  if (!status.is_object() || !status.contains("clusters")) return json();
  for (const auto& cluster : status["clusters"]) {
    if (cluster.value("cluster_id", "") == cluster_id) return cluster;
  }
  return json();
}

// Goes through the life of a kept session in one run: join, idle ticks, one change, a dropped
// socket, reconnect, stop. The frame counts carry over from step to step (1, then 2, then 3
// updatemodels), so a step added in the middle shifts the expectations after it.
TEST_F(LobbySessionTest, JoinsAdvertisesShowsConnectedAndReconnectsAfterADrop) {
  test::ScopedEnv poll("ZURERA_MODEL_POLL_SECS", "1");
  auto a = peer("svc-a");
  a->state->peer_state->with([](PeerStateRecord& peer) {
    peer.location = PeerInfo{52.5, 13.4, "AS3320", "Berlin", "Germany"};
  });
  auto clock = std::make_shared<test::ManualSessionClock>();
  // Set before the keeper is spawned, so the sessions it opens take their ticks from this clock.
  // The steps below can then say exactly when a tick happens.
  a->state->lobby_clock = clock;
  // No resync channel is given here, so a configuration change is noticed by the session itself at
  // its next tick and not through the keeper.
  ManagerInputs inputs{.peer_id = a->peer_id,
                       .lobby_host = a->lobby_address,
                       .config = {},
                       .state = a->state,
                       .resync = nullptr,
                       .moderation = nullptr};
  auto keeper =
      platform::tasks::spawn_stoppable(rt_.executor(), "test keeper", run_cluster_lobby_sessions(inputs));

  // The status is tested before it is read, because there is none for the cluster until the
  // session has been shown in it. The same guard stands in the other waits that can run before the
  // first connection.
  ASSERT_TRUE(eventually([&] { return a->status() && a->status()->lobby_connected; }));
  // Waited for separately from the status: the cluster can show as connected while the first
  // advertisement is still on its way to the lobby.
  ASSERT_TRUE(eventually([&] { return a->frames(*lobby_, "updatemodels").size() == 1; }));
  EXPECT_EQ(lobby_->accepted_sockets(), 1u);  // the fake admitted the signed URL
  // The client status says so too.
  auto api = platform::http::Server::start(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                           build_client_router(client_api_context(*a->state)),
                                           client_server_middleware("127.0.0.1", std::nullopt),
                                           client_server_options());
  ASSERT_TRUE(api) << api.error();
  // The server was started on port 0, so the system picked a free port and the request has to ask
  // for it.
  EXPECT_EQ(api_cluster_status(api->port(), cluster_.id)["lobby_connected"], true);

  // The session as the lobby saw it: registered first, then the location and
  // the forced advertisement, answered with the cluster's model list.
  std::vector<std::pair<bool, std::string>> log;
  for (auto& frame : lobby_->frames()) {
    if (frame.peer_id == a->peer_id) log.emplace_back(frame.from_peer, frame.type());
  }
  // The length is asserted before the log is cut to four. On a shorter log resize(4) would append
  // empty entries and the comparison would show a misleading difference; on a longer one it drops
  // later frames that this check is not about.
  ASSERT_GE(log.size(), 4u);
  log.resize(4);
  EXPECT_EQ(log, (std::vector<std::pair<bool, std::string>>{{false, "registered"},
                                                            {true, "updatepeerinfo"},
                                                            {true, "updatemodels"},
                                                            {false, "availablemodels"}}));
  EXPECT_EQ(
      parsed(a->frames(*lobby_, "updatepeerinfo").at(0)),
      json::parse(
          R"({"type":"updatepeerinfo","lat":52.5,"lon":13.4,"asn":"AS3320","city":"Berlin","country":"Germany"})"));
  EXPECT_EQ(parsed(a->frames(*lobby_, "updatemodels").at(0)),
            json::parse(R"({"type":"updatemodels","models":[],"accepting_jobs":true})"));

  // Ticks every second: nothing changed, nothing sent.
  const auto session = a->state->lobby_sessions->session(cluster_.id);
  // The keeper owns the session, so the test gets its handle from the registry. The handle is good
  // for this connection; after the drop below the keeper opens another session, and this one must
  // not be ticked in its place.
  ASSERT_TRUE(session);
  // That nothing is sent cannot be waited for. The count is read right after the ticks, so the
  // check has meaning only as long as tick() returns after the listed sessions have acted on the
  // tick.
  tick(*clock, {session});
  tick(*clock, {session});
  EXPECT_EQ(a->frames(*lobby_, "updatemodels").size(), 1u);

  // Maintenance changes the advertisement: sent once more, then not again.
  a->state->config->update([](ClientConfig& c) { c.clusters[0].accepting_jobs = false; });
  // The configuration change by itself sends nothing here. This tick makes the session compare
  // what it would advertise with what it last sent, and accepting_jobs now differs.
  tick(*clock, {session});
  ASSERT_TRUE(eventually([&] { return a->frames(*lobby_, "updatemodels").size() == 2; }));
  EXPECT_EQ(parsed(a->frames(*lobby_, "updatemodels").at(1))["accepting_jobs"], false);

  // The lobby drops the socket: the cluster shows disconnected, then a new
  // session registers and advertises again.
  lobby_->drop_sockets();
  // Both halves are needed. The status alone might still be the old session's, read before the
  // drop was noticed, and a second accepted socket alone does not mean that it has registered. The
  // longer bound leaves room for the keeper's own restart delay, which this test does not shorten.
  ASSERT_TRUE(
      eventually([&] { return lobby_->accepted_sockets() == 2u && a->status()->lobby_connected; }, 20s));
  // The third advertisement equals the second, maintenance included. It is sent all the same
  // because a new session advertises once on registering, whatever its predecessor last sent.
  ASSERT_TRUE(eventually([&] { return a->frames(*lobby_, "updatemodels").size() == 3; }));
  // accepted_sockets() counts each socket ever taken, hence 2 above, while open_sockets() counts
  // those still there. One open socket shows that the dropped one is gone and that the keeper did
  // not open two.
  EXPECT_EQ(lobby_->open_sockets(), 1u);
  EXPECT_EQ(api_cluster_status(api->port(), cluster_.id)["lobby_connected"], true);
  api->stop();

  EXPECT_TRUE(rt_.block_on(keeper.stop(2s)));
  EXPECT_TRUE(eventually([&] { return lobby_->open_sockets() == 0; }));
}

// Each source of the ICE servers in turn: the first that gives a list wins.
TEST_F(LobbySessionTest, IceServersComeFromTheFirstSourceThatGivesAList) {
  // The two lists differ from each other and from the environment's, so the chosen list alone
  // shows which source it came from.
  auto a = peer("svc-a");
  const std::string public_list = R"([{"urls":["stun:public.example:3478"]}])";
  const std::string signed_list =
      R"([{"urls":["turn:signed.example:3478"],"username":"u","credential":"c"}])";
  const std::string env_list = R"([{"urls":["stun:env.example:3478"]}])";
  lobby_->set_ice_servers(public_list, signed_list);
  using Override = FakeLobby::Override;
  // One row of the table: what each source gives, which list must win, and whether the signed
  // endpoint may be asked on the way. An absent reply leaves the fake's normal answer in place.
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<Override> signed_reply;
    std::optional<Override> public_reply;
    bool blank_peer_id;
    std::string expected;  // a JSON list
    // Needed beside the expected list, since the public list can win in two ways: the signed
    // endpoint was asked and gave nothing ("signed refused"), or it was passed over ("blank peer
    // id").
    bool signed_asked;
  };
  // The built-in last resort, expected when neither lobby endpoint gives a list.
  const std::string stun_default = R"([{"urls":["stun:stun.l.google.com:19302"]}])";
  // A source that answers without a usable list counts as giving none. "[]" in the environment is
  // valid JSON but falls through to the signed list just as "not json" does, and a signed reply of
  // 200 with an empty list falls through to the public one just as a 401 does.
  const std::vector<Case> cases = {
      {"lobby, signed", std::nullopt, std::nullopt, std::nullopt, false, signed_list, true},
      {"environment", env_list, std::nullopt, std::nullopt, false, env_list, false},
      {"empty environment list", "[]", std::nullopt, std::nullopt, false, signed_list, true},
      {"environment not JSON", "not json", std::nullopt, std::nullopt, false, signed_list, true},
      {"signed refused", std::nullopt, Override::reply(401, "no"), std::nullopt, false, public_list, true},
      {"signed empty", std::nullopt, Override::reply(200, R"({"ice_servers":[]})"), std::nullopt, false,
       public_list, true},
      {"both fail", std::nullopt, Override::reply(500), Override::reply(500), false, stun_default, true},
      {"blank peer id", std::nullopt, std::nullopt, std::nullopt, true, public_list, false},
  };
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so a case's environment list does not carry over to the next
    // case.
    test::ScopedEnv env("ZURERA_ICE_SERVERS", c.env);
    // An override stays until it is cleared. Without these two lines the 500 set for the public
    // endpoint in "both fail" would still hold in "blank peer id", which expects the public list.
    lobby_->clear_override("/api/webrtc/ice-servers");
    lobby_->clear_override("/api/public/webrtc/ice-servers");
    if (c.signed_reply) lobby_->set_override("/api/webrtc/ice-servers", *c.signed_reply);
    if (c.public_reply) lobby_->set_override("/api/public/webrtc/ice-servers", *c.public_reply);
    // The fake keeps its requests for the whole test, so a case has to compare with the count
    // before it to tell whether it asked by itself.
    const std::size_t signed_before = lobby_->requests("/api/webrtc/ice-servers").size();
    // Three spaces rather than an empty string: an id of blanks alone must be treated as no id,
    // which means no signed request.
    const std::string peer_id = c.blank_peer_id ? "   " : a->peer_id;
    const auto chosen = rt_.block_on(choose_ice_servers(*a->context, peer_id, a->lobby_address));
    // Compares the parsed lists, so the spelling of the JSON does not matter. The name of the case
    // is printed because all the cases share this line.
    EXPECT_EQ(chosen, read_ice_server_list(c.expected).value()) << c.name;
    const auto asked = lobby_->requests("/api/webrtc/ice-servers");
    EXPECT_EQ(asked.size() > signed_before, c.signed_asked) << c.name;
    // The EXPECT above lets the test go on after a failure. Without the second condition back()
    // would then look at an earlier case's request, or at an empty vector in the first case.
    if (c.signed_asked && asked.size() > signed_before) {
      EXPECT_TRUE(
          asked.back().target.starts_with("/api/webrtc/ice-servers?peer_id=" + a->peer_id + "&timestamp="))
          << asked.back().target;
      EXPECT_NE(asked.back().target.find("&signature="), std::string::npos) << asked.back().target;
    }
  }
}

// The registration refresh before a session works on a copy: a change made
// while it waits on the lobby neither waits for it nor is undone by it.
TEST_F(LobbySessionTest, AChangeMadeWhileTheRegistrationRefreshWaitsOnTheLobbySurvivesIt) {
  auto a = peer("svc-a");
  // The delay opens the window this test is about: the refresh has taken its copy of the
  // configuration and waits 1.5 seconds for the reply.
  lobby_->set_override("/api/peers/register", FakeLobby::Override::after(1500ms));
  // Taken just before the connect, so registrations made earlier, while the peer was set up, are
  // not mistaken for the refresh.
  const std::size_t before = lobby_->requests("/api/peers/register").size();
  // On a thread of its own, because block_on holds its caller until the connect is done and the
  // test has to change the configuration meanwhile.
  auto connecting = std::async(
      std::launch::async, [&] { return rt_.block_on(connect_lobby_websocket(a->target(), a->context)); });
  // Once the lobby has the request, the refresh is past its copy and waiting. A change made
  // earlier could land in the copy itself, and the test would pass without trying anything.
  ASSERT_TRUE(eventually([&] { return lobby_->requests("/api/peers/register").size() > before; }));
  auto changing = std::async(std::launch::async, [&] {
    a->state->config->update([](ClientConfig& c) { c.hidden_models = {"kept"}; });
  });
  EXPECT_EQ(changing.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(connecting.wait_for(kBound), std::future_status::ready);
  auto session = connecting.get();
  ASSERT_TRUE(session) << session.error();
  // Had the refresh stored its whole copy back, hidden_models would be empty again here. The peer
  // id below is the other half: merging the result must not lose the identity either.
  EXPECT_EQ(a->state->config->read([](const ClientConfig& c) { return c.hidden_models; }),
            std::vector<std::string>{"kept"});
  EXPECT_EQ(a->state->config->read([](const ClientConfig& c) { return c.peer_id; }), a->peer_id);
  // No session loop was started on this connection, so nothing else closes it.
  rt_.block_on((*session)->close());
}

// A request whose approval does not come: the bounded wait ends it, a late
// approval changes nothing, and the end of the session ends a wait too.
TEST_F(LobbySessionTest, AnApprovalThatDoesNotComeEndsTheRequestWithItsReason) {
  // The provider does not approve by itself, so a request becomes an offer that waits for its
  // user. That gives the consumer an approval that can be late or missing on demand.
  test::FakeLlmServer ollama(test::FakeLlmKind::ollama);
  ollama.set_models({loaded_model("alpha")});
  auto provider = peer("svc-provider");
  attach_ollama(*provider, ollama, [](ClientConfig& c) { c.auto_approve_inference_connections = false; });
  auto consumer = peer("svc-consumer");
  // Short for the first request, which is meant to run out of time, and raised before the second,
  // which must end for another reason.
  consumer->context->connect_approval_bound = 300ms;
  auto provider_session = open(*provider);
  auto consumer_session = open(*consumer);
  ASSERT_TRUE(provider_session && consumer_session);
  auto provider_running = run(provider_session);
  auto consumer_running = run(consumer_session);
  // A request names a model and no provider, so alpha has to be advertised before it can be asked
  // for. The last update is the one searched, since the first may have gone out before the Ollama
  // server was listed.
  ASSERT_TRUE(eventually([&] {
    auto updates = provider->frames(*lobby_, "updatemodels");
    return consumer_session->registered && !updates.empty() &&
           updates.back().text.find("alpha") != std::string::npos;
  }));

  // Sends a proxy request the way a local API call would, through the session's channel. The
  // command takes the sending end of the reply channel and the caller keeps the receiving end. The
  // lambda returns a value, so it has to use EXPECT: ASSERT returns without one.
  auto ask = [&] {
    auto pair = make_proxy_reply_channel(rt_.executor());
    ProxyCommand command{.model = "alpha",
                         .path = "/v1/chat/completions",
                         .peer_id = std::nullopt,
                         .cluster_id = ClusterId(cluster_.id),
                         .swarm_id = std::nullopt,
                         .body = json::object(),
                         .reply = std::move(pair.sender)};
    // The empty error_code is the first part of each message on an asio channel of this kind; the
    // command is the second.
    EXPECT_TRUE(
        consumer_running.channels.proxy_commands->try_send(boost::system::error_code{}, std::move(command)));
    return std::move(pair.receiver);
  };
  // Takes the one item and then insists that the channel ends. A request that reported its error
  // but left the channel open would keep the API caller waiting, and the second receive would show
  // that as a timeout instead of an end.
  auto only_item = [&](ProxyReplyReceiver& receiver) {
    auto first = rt_.block_on(receiver.receive(kBound));
    EXPECT_EQ(first.outcome, ProxyReplyWait::Outcome::item);
    EXPECT_EQ(rt_.block_on(receiver.receive(kBound)).outcome, ProxyReplyWait::Outcome::ended);
    return first.item;
  };
  auto offers = [&] { return provider->state->offers->snapshot().connection_offers; };

  auto timed_out = ask();
  EXPECT_EQ(only_item(timed_out), ProxyReplyItem::error("Timed out waiting for provider approval"));
  // Read on the session's strand, where the waiters are used. The entry has to be gone after the
  // timeout: the approval below carries the same request id and must find nobody to wake.
  EXPECT_TRUE(test::run_on(consumer_session->strand, [&] {
    return consumer_session->connect_waiters.with([](auto& waiters) { return waiters.empty(); });
  }));

  // The provider's user approves after the consumer gave up.
  ASSERT_TRUE(eventually([&] { return offers().size() == 1; }));
  // The offer is still in the provider's list, since the consumer's timeout does not withdraw it.
  // Approving it makes the lobby send the consumer a connectupdate for a request that has already
  // ended.
  ASSERT_TRUE(provider_running.channels.connection_actions->try_send(
      boost::system::error_code{}, ConnectionAction{offers()[0].req_id, true, cluster_.id}));
  ASSERT_TRUE(eventually([&] { return consumer->frames(*lobby_, "connectupdate").size() == 1; }));

  // The session ends while a request waits.
  consumer->context->connect_approval_bound = kBound;
  // With the bound now at 10 seconds, the dropped socket comes first, so the error tells which of
  // the two ended the wait.
  auto waiting = ask();
  // The offer reaching the provider proves that the request is under way and waiting. If the
  // sockets were dropped before that, it could fail while being sent and give another error.
  ASSERT_TRUE(eventually([&] { return offers().size() == 1; }));
  lobby_->drop_sockets();
  EXPECT_EQ(only_item(waiting), ProxyReplyItem::error("Connection approval channel closed"));

  // The late approval opened no session.
  for (const auto& frame : consumer->frames(*lobby_, "route")) EXPECT_FALSE(frame.from_peer) << frame.text;
  finish(consumer_running);
  finish(provider_running);
}

// Runs the keeper with settings of its own, through a refusing lobby, a recovery and a membership
// switched off. The resync channel is how the test tells it to look at the configuration again.
TEST_F(LobbySessionTest, KeeperRetriesARefusingLobbyAndFollowsTheMemberships) {
  auto a = peer("svc-a");
  lobby_->set_socket_mode(FakeLobby::SocketMode::refuse);
  auto resync = make_resync_channel(rt_.executor());
  KeeperSettings settings;
  // Delays of 20 to 100 milliseconds let three refused attempts happen quickly. The defaults would
  // make the test spend its time waiting.
  settings.restart_first = 20ms;
  settings.restart_cap = 100ms;
  settings.check_period = 10s;  // only a resync makes the keeper look again
  auto keeper = platform::tasks::spawn_stoppable(
      rt_.executor(), "test keeper",
      run_lobby_sessions(a->context, a->state->lobby_sessions, resync, settings));

  // Refused again and again: the reason shows in the status, and the keeper keeps trying.
  ASSERT_TRUE(eventually([&] { return lobby_->requests("/ws").size() >= 3; }));
  // A refused attempt has to leave its reason where the user can see it, though no session ever
  // opened for the cluster.
  ASSERT_TRUE(eventually([&] { return a->status() && a->status()->last_error; }));
  EXPECT_TRUE(a->status()->last_error->starts_with("lobby WebSocket connect failed"))
      << *a->status()->last_error;
  EXPECT_FALSE(a->status()->lobby_connected);

  lobby_->set_socket_mode(FakeLobby::SocketMode::normal);
  // The old error must be cleared on success, or the status would show a connected cluster
  // together with the reason it once failed.
  ASSERT_TRUE(eventually([&] { return a->status()->lobby_connected && !a->status()->last_error; }));
  EXPECT_EQ(a->state->lobby_sessions->open_clusters(), std::vector<std::string>{cluster_.id});

  // Switched off: the session goes, and with it the offers that waited for an
  // answer through it; another network's stay.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Both offers are put straight into the table, one for the cluster and one for a swarm. They
  // differ in their network, which is what the clean-up must go by: c-1 goes with its session and
  // c-2 stays.
  a->context->offers->put(
      IncomingConnectionOffer{"c-1", "llama3", NetworkRef::cluster(cluster_.id), "peer-b", now});
  a->context->offers->put(IncomingConnectionOffer{"c-2", "llama3", NetworkRef::swarm("s1"), "peer-c", now});
  a->state->config->update([](ClientConfig& c) { c.clusters[0].connected = false; });
  notify_managers(ManagerResync{resync, nullptr});
  // The socket, the registry entry and the offers are cleared one after another as the session
  // ends, so each is waited for by itself rather than read once after the first.
  ASSERT_TRUE(eventually([&] { return lobby_->open_sockets() == 0; }));
  EXPECT_TRUE(eventually([&] { return a->state->lobby_sessions->open_clusters().empty(); }));
  EXPECT_FALSE(a->status()->lobby_connected);
  ASSERT_TRUE(eventually([&] { return a->context->offers->snapshot().connection_offers.size() == 1; }));
  EXPECT_EQ(a->context->offers->snapshot().connection_offers[0].req_id, "c-2");

  EXPECT_TRUE(rt_.block_on(keeper.stop(2s)));
}

// A session stopped for good tells its lobby that this peer lends nothing
// there any more before its socket closes, so the others stop listing its
// models at once: when its cluster is switched off or left, and when the
// keeper itself stops (the peer core shutting down).
TEST_F(LobbySessionTest, AStoppedSessionClearsItsAdvertisementBeforeItsSocketCloses) {
  test::FakeLlmServer ollama(test::FakeLlmKind::ollama);
  ollama.set_models({loaded_model("alpha")});
  // The way a round ends its session. An empty function is a case of its own, tested in the loop
  // below, and not an omission.
  struct Stop {
    const char* name;
    std::function<void(SessionPeer&)> change;  // none: the keeper is stopped
  };
  // Switching off leaves the membership in the configuration with its flag cleared, while leaving
  // removes it. The session must say goodbye in both cases, so it cannot count on finding its
  // membership when it does.
  const std::vector<Stop> stops{
      {"switched off",
       [](SessionPeer& p) {
         p.state->config->update([](ClientConfig& c) { c.clusters[0].connected = false; });
       }},
      {"left", [](SessionPeer& p) { p.state->config->update([](ClientConfig& c) { c.clusters.clear(); }); }},
      {"keeper stopped", nullptr},
  };
  int round = 0;
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    // A new service name for each round gives a new peer id, so the frames looked up by peer
    // belong to this round alone.
    auto a = peer("svc-stop-" + std::to_string(++round));
    attach_ollama(*a, ollama, [](ClientConfig&) {});
    auto resync = make_resync_channel(rt_.executor());
    auto keeper = platform::tasks::spawn_stoppable(
        rt_.executor(), "test keeper", run_lobby_sessions(a->context, a->state->lobby_sessions, resync, {}));
    // Gives null when nothing has been advertised yet. Null has size 0, so the wait for one model
    // goes on, and it differs from the empty array expected at the end, so a session that sent
    // nothing cannot pass for one that cleared its list.
    auto last_models = [&]() -> json {
      auto frames = a->frames(*lobby_, "updatemodels");
      return frames.empty() ? json() : parsed(frames.back())["models"];
    };
    ASSERT_TRUE(eventually([&] { return last_models().size() == 1; }));
    // Compared with relatively, so the check is about this round's socket closing and not about
    // the lobby having no other sockets.
    const std::size_t sockets = lobby_->open_sockets();

    if (stop.change) {
      stop.change(*a);
      notify_managers(ManagerResync{resync, nullptr});
    } else {
      EXPECT_TRUE(rt_.block_on(keeper.stop(2s)));
    }
    ASSERT_TRUE(eventually([&] { return lobby_->open_sockets() == sockets - 1; }));
    // Read without waiting, on purpose: the socket is already closed, so the clearing frame must
    // be in the log by now. A wait here would hide a frame that came in the wrong order.
    EXPECT_EQ(last_models(), json::array());
    EXPECT_EQ(parsed(a->frames(*lobby_, "updatemodels").back())["accepting_jobs"], false);
    // In the last round the keeper has been stopped already; a second stop must succeed as well.
    EXPECT_TRUE(rt_.block_on(keeper.stop(2s)));
  }
}

// A change that a resync brings (maintenance here) reaches the lobby at once,
// not at the session's next advertisement tick.
TEST_F(LobbySessionTest, AResyncAdvertisesAtOnce) {
  auto a = peer("svc-a");
  auto clock = std::make_shared<test::ManualSessionClock>();
  a->context->clock = clock;  // no tick comes
  auto resync = make_resync_channel(rt_.executor());
  auto keeper = platform::tasks::spawn_stoppable(
      rt_.executor(), "test keeper", run_lobby_sessions(a->context, a->state->lobby_sessions, resync, {}));
  ASSERT_TRUE(eventually([&] { return a->frames(*lobby_, "updatemodels").size() == 1; }));
  a->state->config->update([](ClientConfig& c) { c.clusters[0].accepting_jobs = false; });
  notify_managers(ManagerResync{resync, nullptr});
  // The manual clock is not advanced in this test, so the second advertisement has to come from
  // the resync.
  ASSERT_TRUE(eventually([&] { return a->frames(*lobby_, "updatemodels").size() == 2; }));
  EXPECT_EQ(parsed(a->frames(*lobby_, "updatemodels").at(1))["accepting_jobs"], false);
  EXPECT_TRUE(rt_.block_on(keeper.stop(2s)));
}

// The cluster's direct sessions of a test, whose close takes a while; it
// notes how many WebSocket upgrades the lobby had seen by its end.
class SlowClosingSessions final : public DirectSessions {
 public:
  // Keeps references to the test's lobby and counter, which must outlive it. The test sees to that
  // by stopping the keeper before the counter of the round goes out of scope.
  SlowClosingSessions(FakeLobby& lobby, std::atomic<std::size_t>& upgrades_at_close)
      : lobby_(lobby), upgrades_at_close_(upgrades_at_close) {}
  // The handlers for routes, single peers and proxy requests do nothing and succeed; the test is
  // about close_all alone.
  asio::awaitable<Result<void>> handle_route(ProtocolMessage::Route) override { co_return Result<void>(); }
  asio::awaitable<void> close_peer_session(std::string) override { co_return; }
  asio::awaitable<Result<void>> send_proxy_request(ProxyCommand, std::string, std::optional<std::string>,
                                                   std::uint64_t) override {
    co_return Result<void>();
  }
  asio::awaitable<void> close_all() override {
    // However it was asked (a stop cancels what its task awaits), the close takes its time.
    co_await asio::this_coro::reset_cancellation_state();
    asio::steady_timer slow(co_await asio::this_coro::executor, 300ms);
    // as_tuple hands back a cancelled wait as an error code instead of throwing, so the count
    // below is noted in that case too.
    co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
    // Noted after the 300 milliseconds, not before, so a successor that connected while its
    // predecessor was still closing would be counted. With one upgrade before the restart, a value
    // of 1 is right and 2 means that the two overlapped.
    upgrades_at_close_ = lobby_.requests("/ws").size();
  }

 private:
  FakeLobby& lobby_;
  std::atomic<std::size_t>& upgrades_at_close_;
};

// A session started again for the same cluster starts only once its
// predecessor has ended: the old session's end (the cluster shown
// disconnected, its models forgotten) cannot come after the new one has
// registered and leave the live session shown as down. Restarted in one
// resync (its lobby address written another way) or over two (switched off
// and at once on again).
TEST_F(LobbySessionTest, ARestartedSessionWaitsForItsPredecessorAndShowsConnected) {
  // A way to make the keeper replace a session while the cluster stays the same. The function
  // changes the configuration and sends the resyncs itself, as the two ways need one and two of
  // them.
  struct Restart {
    const char* name;
    std::function<void(SessionPeer&, const std::shared_ptr<ResyncChannel>&)> run;
  };
  const std::vector<Restart> restarts{
      {"lobby address written another way",
       [&](SessionPeer& p, const std::shared_ptr<ResyncChannel>& resync) {
         // The same lobby with a scheme in front. The text differs, so the keeper takes it for a
         // new target and restarts the session, though it connects to the same fake.
         p.state->config->update([&](ClientConfig& c) { c.lobby_host = "http://" + lobby_->address(); });
         notify_managers(ManagerResync{resync, nullptr});
       }},
      {"switched off and on again",
       [](SessionPeer& p, const std::shared_ptr<ResyncChannel>& resync) {
         // The condition reads both ways: when switched off it waits until no cluster is open
         // (true == !false), when switched on until one is (false == !true). An ASSERT that fails
         // in here leaves just this lambda; the test goes on in the loop below.
         for (const bool connected : {false, true}) {
           p.state->config->update([&](ClientConfig& c) { c.clusters[0].connected = connected; });
           notify_managers(ManagerResync{resync, nullptr});
           // Switched on again once the session has left (its direct sessions still closing).
           ASSERT_TRUE(
               eventually([&] { return p.state->lobby_sessions->open_clusters().empty() == !connected; }));
         }
       }},
  };
  int round = 0;
  for (const Restart& restart : restarts) {
    SCOPED_TRACE(restart.name);
    auto a = peer("svc-restart-" + std::to_string(++round));
    std::atomic<std::size_t> upgrades_at_close{0};
    // Replaced before the keeper starts, as a session gets its direct sessions through this
    // function. The lambda holds the round's counter by reference.
    a->context->make_direct_sessions = [&](const std::shared_ptr<LobbySession>&,
                                           const asio::any_io_executor&) -> std::shared_ptr<DirectSessions> {
      return std::make_shared<SlowClosingSessions>(*lobby_, upgrades_at_close);
    };
    auto resync = make_resync_channel(rt_.executor());
    auto keeper = platform::tasks::spawn_stoppable(
        rt_.executor(), "test keeper", run_lobby_sessions(a->context, a->state->lobby_sessions, resync, {}));
    ASSERT_TRUE(eventually([&] { return a->status() && a->status()->lobby_connected; }));
    // The fake's count runs across both rounds, so the second round starts from what the first
    // left.
    const std::size_t upgrades = lobby_->requests("/ws").size();

    restart.run(*a, resync);
    // The counter starts at 0 and the lobby has seen at least one upgrade by now, so any other
    // value means that the first close has ended.
    ASSERT_TRUE(eventually([&] { return upgrades_at_close > 0; }));
    EXPECT_EQ(upgrades_at_close, upgrades);  // the successor had not connected yet
    // Exactly one more upgrade, together with a connected status: the successor came, came once,
    // and the end of its predecessor did not overwrite what it had set.
    ASSERT_TRUE(eventually(
        [&] { return lobby_->requests("/ws").size() == upgrades + 1 && a->status()->lobby_connected; }));
    // The links table is checked beside the status, because it too is cleared when a session ends
    // and set when one registers.
    EXPECT_EQ(a->state->lobby_links->connected().at(cluster_.id), true);
    // Stops the successor as well, whose direct sessions take the same 300 milliseconds to close
    // and then write the counter; the bound of 2 seconds covers that.
    EXPECT_TRUE(rt_.block_on(keeper.stop(2s)));
  }
}

// Separates two things that are easy to mix up: the local catalogue, which holds each model and
// its state, and the advertisement, which leaves hidden models out. A catalogue change is sent to
// the lobby only if it changes the advertisement.
TEST_F(LobbySessionTest, AdvertisesVisibleModelsAgainOnlyWhenTheyChange) {
  test::ScopedEnv poll("ZURERA_MODEL_POLL_SECS", "1");
  test::FakeLlmServer ollama(test::FakeLlmKind::ollama);
  ollama.set_models({loaded_model("alpha"), loaded_model("beta"), loaded_model("secret")});
  auto a = peer("svc-a");
  attach_ollama(*a, ollama, [](ClientConfig& c) { c.hidden_models = {"secret"}; });
  auto clock = std::make_shared<test::ManualSessionClock>();
  a->context->clock = clock;

  // Names of the models in the update with that index, in the order sent. at() throws if there is
  // no such update, so callers wait for the count first.
  auto advertised = [&](std::size_t index) {
    const json update = parsed(a->frames(*lobby_, "updatemodels").at(index));
    std::vector<std::string> names;
    for (const auto& model : update["models"]) names.push_back(model["name"]);
    return names;
  };
  auto session = open(*a);
  ASSERT_TRUE(session);
  auto running = run(session);
  ASSERT_TRUE(eventually([&] { return a->frames(*lobby_, "updatemodels").size() == 1; }));
  EXPECT_EQ(advertised(0), (std::vector<std::string>{"alpha", "beta"}));
  // The status keeps the whole local catalogue, hidden models too.
  EXPECT_EQ(a->state->lobby_state->status_record().local_models.size(), 3u);

  tick(*clock, {session});
  tick(*clock, {session});
  EXPECT_EQ(a->frames(*lobby_, "updatemodels").size(), 1u);

  // The hidden model is unloaded: the catalogue changes (a new version, the
  // status's copy follows), the advertisement does not, and nothing is sent.
  const std::uint64_t version = a->state->catalog_generation->load();
  // The same name as before without the loaded flag, so the set of names stays the same and just
  // the state of one hidden model differs.
  test::FakeModel unloaded;
  unloaded.name = "secret";
  ollama.set_models({loaded_model("alpha"), loaded_model("beta"), unloaded});
  // Answers true when the model or its flag is missing. The wait below looks for false, so it
  // cannot end on a record that is incomplete.
  const auto secret_loaded = [&] {
    for (const json& entry : a->state->lobby_state->status_record().local_models) {
      if (entry.value("name", "") == "secret") return entry.at("_status").value("loaded", true);
    }
    return true;
  };
  // The listing a tick asks for may arrive after that tick is over, so one tick may not be enough.
  // Each try ticks again until both the version and the copy in the status have moved on.
  ASSERT_TRUE(eventually([&] {
    tick(*clock, {session});
    return a->state->catalog_generation->load() > version && !secret_loaded();
  }));
  // One tick more with the new catalogue in place: now the session has compared its advertisement
  // with the changed catalogue, and the count must still be 1.
  tick(*clock, {session});
  EXPECT_EQ(a->frames(*lobby_, "updatemodels").size(), 1u);

  // A later tick lists the server again and finds a different set. A listing
  // of an earlier tick may still be on its way (on a slow machine) and answer
  // with a list read partly before the change: the ticks after it bring the
  // new one.
  ollama.set_models({loaded_model("alpha"), loaded_model("gamma")});
  const std::vector<std::string> changed{"alpha", "gamma"};
  ASSERT_TRUE(eventually([&] {
    tick(*clock, {session});
    const std::size_t sent = a->frames(*lobby_, "updatemodels").size();
    // The last update is compared, not the second, because a mixed list may have gone out in
    // between. The first condition keeps the opening advertisement from being taken for the
    // answer.
    return sent >= 2 && advertised(sent - 1) == changed;
  }));
  const std::size_t sent = a->frames(*lobby_, "updatemodels").size();
  // The opening advertisement, the final one and at most one mixed list between them. A fourth
  // would mean that something was sent again unchanged.
  EXPECT_LE(sent, 3u);
  tick(*clock, {session});
  EXPECT_EQ(a->frames(*lobby_, "updatemodels").size(), sent);
  finish(running);
}

// Two clusters' sessions of one peer: each lobby gets every change, and a
// cluster in maintenance beside one accepting jobs sends nothing more at its ticks.
TEST_F(LobbySessionTest, EachClusterLobbyIsToldOfAChangeAndNothingIsResentUnchanged) {
  test::ScopedEnv poll("ZURERA_MODEL_POLL_SECS", "1");
  test::FakeLlmServer ollama(test::FakeLlmKind::ollama);
  ollama.set_models({loaded_model("alpha")});
  const auto second = lobby_->add_cluster(FakeLobby::Cluster::named("second"));
  auto a = peer("svc-a");
  // The lobby knows the second cluster from the line above, but the peer must also have the
  // membership in its configuration; it is appended, so clusters[0] stays the first cluster for
  // the maintenance step.
  attach_ollama(*a, ollama, [&](ClientConfig& c) {
    ClusterMembership membership;
    membership.cluster_id = second.id;
    membership.name = second.name;
    c.clusters.push_back(membership);
  });
  auto clock = std::make_shared<test::ManualSessionClock>();
  a->context->clock = clock;
  // The same peer and lobby with just the cluster replaced, which gives one peer two sockets, each
  // with its own record of what it last advertised.
  SessionTarget second_target = a->target();
  second_target.cluster_id = second.id;
  auto first_session = open(*a);
  auto second_session = rt_.block_on(connect_lobby_websocket(second_target, a->context));
  ASSERT_TRUE(first_session && second_session) << second_session.error();
  auto first_running = run(first_session);
  auto second_running = run(*second_session);

  // The models advertised to one cluster's lobby, one list per updatemodels.
  auto lists = [&](const std::string& cluster_id) {
    // Writes each update as one string so whole histories can be compared: two models give
    // "alpha,gamma," and an update in maintenance without models gives "maintenance:". A lost,
    // doubled or reordered update changes the list.
    std::vector<std::string> out;
    for (const auto& frame : a->frames(*lobby_, "updatemodels")) {
      if (frame.cluster_id != cluster_id) continue;
      const json update = parsed(frame);
      std::string names = update["accepting_jobs"] == false ? "maintenance:" : "";
      for (const auto& model : update["models"]) names += model["name"].get<std::string>() + ",";
      out.push_back(names);
    }
    return out;
  };
  using Lists = std::vector<std::string>;
  ASSERT_TRUE(eventually(
      [&] { return lists(cluster_.id) == Lists{"alpha,"} && lists(second.id) == Lists{"alpha,"}; }));

  const std::vector<std::shared_ptr<LobbySession>> both{first_session, *second_session};

  // A different set on the server, found at the next ticks: both lobbies hear
  // of it once. (Without the session keeper here, whose resync has every
  // session advertise a change at once, each hears of it at its next tick.)
  ollama.set_models({loaded_model("alpha"), loaded_model("gamma")});
  ASSERT_TRUE(eventually([&] {
    tick(*clock, both);
    return lists(cluster_.id) == Lists{"alpha,", "alpha,gamma,"} &&
           lists(second.id) == Lists{"alpha,", "alpha,gamma,"};
  })) << testing::PrintToString(lists(cluster_.id))
      << testing::PrintToString(lists(second.id));
  // A model hidden: the catalogue itself is unchanged, the advertisement is not.
  a->state->config->update([](ClientConfig& c) { c.hidden_models = {"gamma"}; });
  // One tick is enough here, as no new listing of the server has to arrive: the hidden names are
  // applied to the catalogue the peer already has.
  tick(*clock, both);
  const Lists hidden{"alpha,", "alpha,gamma,", "alpha,"};
  ASSERT_TRUE(eventually([&] { return lists(cluster_.id) == hidden && lists(second.id) == hidden; }))
      << testing::PrintToString(lists(cluster_.id)) << testing::PrintToString(lists(second.id));

  // The first cluster in maintenance: told once; the ticks after send nothing to either.
  a->state->config->update([](ClientConfig& c) { c.clusters[0].accepting_jobs = false; });
  tick(*clock, both);
  // Waits for the fourth update before ticking on, so that the two ticks after it start from a
  // lobby that has been told.
  ASSERT_TRUE(eventually([&] { return lists(cluster_.id).size() == 4; }));
  tick(*clock, both);
  tick(*clock, both);
  // The advertisement in maintenance names no model, although alpha is still loaded and visible.
  // The second cluster's history has not grown, so the first one's maintenance does not show
  // there.
  EXPECT_EQ(lists(cluster_.id), (Lists{"alpha,", "alpha,gamma,", "alpha,", "maintenance:"}));
  EXPECT_EQ(lists(second.id), hidden);
  finish(first_running);
  finish(second_running);
}

// Takes the ways an attempt can fail one by one and pins the text of each error, since that text
// is what ends up in the cluster's status.
TEST_F(LobbySessionTest, RefusedSignaturesAndStuckLobbiesEndTheAttemptWithItsReason) {
  auto a = peer("svc-a");
  auto url = rt_.block_on(signed_lobby_ws_url(*a->db, a->target())).value();
  EXPECT_TRUE(url.starts_with("ws://" + lobby_->address() + "/ws?name=" + a->peer_id +
                              "&cluster_id=" + cluster_.id + "&timestamp="));
  auto tampered = url;
  // Makes sure that the character really changes: a '0' becomes '1' and whatever else becomes '0'.
  // Writing a fixed character would now and then leave the URL valid.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  auto refused = rt_.block_on(platform::http::WebSocket::connect(tampered));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("401"), std::string::npos) << refused.error();

  // Fails before anything is sent, so the lobby's state does not matter for it.
  SessionTarget nobody = a->target();
  nobody.peer_id.clear();
  EXPECT_EQ(rt_.block_on(connect_lobby_websocket(nobody, a->context)).error(),
            "peer_id required for lobby WebSocket connection");

  // The errors below show the address and the path and then close the bracket directly. The query
  // string with its signature is left out, so it does not end up in a status or a log.
  const std::string base = "ws://" + lobby_->address();
  lobby_->set_socket_mode(FakeLobby::SocketMode::refuse);
  auto declined = rt_.block_on(connect_lobby_websocket(a->target(), a->context));
  ASSERT_FALSE(declined);
  EXPECT_TRUE(declined.error().starts_with("lobby WebSocket connect failed (" + base + "/ws): "))
      << declined.error();

  lobby_->set_socket_mode(FakeLobby::SocketMode::hang);
  // The bound is 300 milliseconds and the message says 1s: the text counts in whole seconds and
  // rounds up, so a short bound is not reported as 0s.
  a->context->connect_bound = 300ms;
  auto hung = rt_.block_on(connect_lobby_websocket(a->target(), a->context));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "lobby WebSocket connect timed out after 1s (" + base + "/ws)");

  // The socket still hangs from the step before, yet the error is that of the key sync. The
  // registration therefore comes first, and its failure ends the attempt without opening a socket.
  lobby_->set_override("/api/peers/register", FakeLobby::Override::reply(503, "down"));
  auto unsynced = rt_.block_on(connect_lobby_websocket(a->target(), a->context));
  ASSERT_FALSE(unsynced);
  EXPECT_TRUE(unsynced.error().starts_with("pre-connect device key sync failed: ")) << unsynced.error();
}

// A start the lobby asks for and the peer accepts is pulled and warmed on its
// Ollama server; its progress goes back on the session, then the models.
TEST_F(LobbySessionTest, AnAcceptedModelStartRunsOnTheOllamaServerAndReportsEachStep) {
  // The server knows alpha but not qwen, so the start has to pull the model and cannot merely load
  // it.
  test::FakeLlmServer ollama(test::FakeLlmKind::ollama);
  test::FakeModel alpha;
  alpha.name = "alpha";
  ollama.set_models({alpha});
  auto a = peer("svc-a");
  attach_ollama(*a, ollama, [](ClientConfig& c) { c.auto_approve_run_model_request = true; });
  auto session = open(*a);
  ASSERT_TRUE(session);
  auto running = run(session);
  ASSERT_TRUE(
      eventually([&] { return session->registered.load() && !a->frames(*lobby_, "updatemodels").empty(); }));
  // Counted before the offer, because the comparison at the end is about an advertisement sent
  // after the run.
  const std::size_t updates_before = a->frames(*lobby_, "updatemodels").size();

  ASSERT_TRUE(lobby_->send_frame(
      a->peer_id, cluster_.id,
      R"({"type":"modelstartoffer","req_id":"m1","model":"qwen","requested_by":"peer-b","estimated_vram_mb":1024})"));
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& frame : a->frames(*lobby_, "reportmodelstartprogress"))
      out.push_back(parsed(frame)["status"]);
    return out;
  };
  // "failed" ends the wait too. A run that goes wrong is then reported at once with the statuses
  // seen, not after the whole bound.
  ASSERT_TRUE(eventually([&] {
    auto seen = statuses();
    return !seen.empty() && (seen.back() == "ready" || seen.back() == "failed");
  })) << testing::PrintToString(statuses());
  const auto seen = statuses();
  // The first and last status are fixed and "warming" lies somewhere between. The number of
  // reports is left open, as it depends on how many progress steps the pull gives.
  EXPECT_EQ(seen.front(), "downloading");
  EXPECT_EQ(seen.back(), "ready") << testing::PrintToString(seen);
  EXPECT_NE(std::ranges::find(seen, "warming"), seen.end());
  // The models are advertised again once the run is done.
  EXPECT_TRUE(eventually([&] { return a->frames(*lobby_, "updatemodels").size() > updates_before; }));
  finish(running);
}

// Sends one session a message of each kind it handles and then checks where each left its trace:
// an answer, a woken waiter, the database, the offers or the status. The messages are pushed
// without waiting in between, so the checks wait instead.
TEST_F(LobbySessionTest, ActsOnEachLobbyMessage) {
  auto a = peer("svc-a");
  a->state->config->update([](ClientConfig& c) { c.auto_approve_inference_connections = true; });
  std::vector<json> routed;
  std::mutex routed_mutex;
  a->context->handle_route = [&](std::shared_ptr<LobbySession>,
                                 ProtocolMessage::Route route) -> asio::awaitable<Result<void>> {
    // The handler runs on a runtime thread while the test polls the vector, hence the lock. It can
    // be held to the end of the coroutine because nothing is awaited under it.
    std::lock_guard lock(routed_mutex);
    routed.push_back(route.payload);
    co_return Result<void>();
  };
  auto session = open(*a);
  ASSERT_TRUE(session);
  auto running = run(session);
  ASSERT_TRUE(
      eventually([&] { return session->registered.load() && !a->frames(*lobby_, "updatemodels").empty(); }));

  // Room for one message lets the session deliver without a receiver standing ready; the test
  // picks the answers up much later.
  auto slot = std::make_shared<ConnectSlot>(rt_.executor(), 1);
  auto peers_slot = std::make_shared<PeerListSlot>(rt_.executor(), 1);
  // The waiters are entered by hand under ids the test makes up, on the strand where the session
  // looks them up, and before the answers are pushed. An answer that came first would find no
  // waiter and be dropped.
  test::run_on(session->strand, [&] {
    session->connect_waiters.with([&](auto& waiters) { waiters["connect_77"] = slot; });
    session->peer_list_waiters.with([&](auto& waiters) { waiters["g1"] = peers_slot; });
  });

  auto push = [&](const std::string& text) {
    ASSERT_TRUE(lobby_->send_frame(a->peer_id, cluster_.id, text));
  };
  // Two messages the session cannot use come first: one is not JSON and one has an unknown type.
  // All the checks below then also show that it went on reading.
  push("not json");
  push(R"({"type":"nosuchthing","req_id":"x"})");
  // With automatic approval on, r1 and r2 differ in the requester and its attestation flags: 1 is
  // accepted and 0 refused. The approval does not override what the cluster requires.
  push(
      R"({"type":"connectoffer","req_id":"r1","model":"llama","requested_by":"peer-b","requested_by_attestation_flags":1})");
  push(
      R"({"type":"connectoffer","req_id":"r2","model":"llama","requested_by":"peer-c","requested_by_attestation_flags":0})");
  push(
      R"({"type":"modelstartoffer","req_id":"s1","model":"qwen","requested_by":"peer-b","estimated_vram_mb":2048})");
  push(
      R"({"type":"modelstartupdate","req_id":"s9","model":"qwen","status":"downloading","progress_pct":40})");
  push(R"({"type":"availablemodels","models":[{"name":"m","_peer_count":2}]})");
  push(
      R"({"type":"connectupdate","req_id":"connect_77","model":"m","status":"approved","provider_peer":"peer-p","provider_attestation_flags":1})");
  push(R"({"type":"peersformodel","req_id":"g1","model":"m","peers":["peer-p","peer-q"]})");
  // Two routes alike but for the cluster id in the payload. The handler must see the second alone,
  // so a count of 2 would mean that the session passes on another cluster's route.
  push(
      R"({"type":"route","to":"x","from":"peer-b","payload":{"cluster_id":"other","sdp":"v=0","sdp_type":"offer"}})");
  push(R"({"type":"route","to":"x","from":"peer-b","payload":{"cluster_id":")" + cluster_.id +
       R"(","sdp":"v=0","sdp_type":"offer"}})");
  push(R"({"type":"peerreportack","target_peer_id":"peer-z","report_count":1,"banned":false})");
  push(R"({"type":"peerbanned","peer_id":"peer-z","report_count":3})");

  ASSERT_TRUE(eventually([&] { return a->frames(*lobby_, "respondconnectoffer").size() == 2; }));
  // A set, so the check does not depend on which of the two answers went out first.
  std::set<std::string> answers;
  for (auto& frame : a->frames(*lobby_, "respondconnectoffer")) answers.insert(frame.text);
  EXPECT_EQ(answers,
            (std::set<std::string>{R"({"type":"respondconnectoffer","req_id":"r1","accept":true})",
                                   R"({"type":"respondconnectoffer","req_id":"r2","accept":false})"}));
  // The approval left an allowance for its requester only.
  EXPECT_EQ(test::run_on(session->strand,
                         [&] {
                           return session->connect_allowances.with(
                               [](auto& t) { return t.consume("r1", "peer-b"); });
                         }),
            "llama");

  auto [ec, outcome] = rt_.block_on(slot->async_receive(asio::as_tuple(asio::use_awaitable)));
  ASSERT_FALSE(ec);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->provider_peer, "peer-p");
  // The flags that came with the approval are kept under the provider's id.
  EXPECT_EQ(
      test::run_on(
          session->strand,
          [&] { return session->peer_attestation.with([](auto& flags) { return flags.at("peer-p"); }); }),
      1u);
  auto [peers_ec, peers] = rt_.block_on(peers_slot->async_receive(asio::as_tuple(asio::use_awaitable)));
  EXPECT_EQ(peers, (std::vector<std::string>{"peer-p", "peer-q"}));

  // The ban goes to the database in its own time, so the query is repeated. The result is tested
  // first: a failed query counts as not blocked yet, and the wait goes on.
  ASSERT_TRUE(eventually([&] {
    auto blocked = rt_.block_on(tx_db_is_peer_blocked(*a->db, "peer-z"));
    return blocked && *blocked;
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(routed_mutex);
    return routed.size() == 1;
  }));
  EXPECT_EQ(routed.at(0)["cluster_id"], cluster_.id);

  // s1 is still waiting because automatic approval was turned on for inference connections and not
  // for model starts. s9 has an entry though this peer never asked for it: a progress report is
  // recorded as it comes.
  auto record = a->state->offers->snapshot();
  ASSERT_EQ(record.model_offers.size(), 1u);
  EXPECT_EQ(record.model_offers[0].req_id, "s1");
  EXPECT_EQ(record.model_offers[0].network, NetworkRef::cluster(cluster_.id));
  ASSERT_EQ(record.model_starts.size(), 1u);
  EXPECT_EQ(record.model_starts[0].progress_pct, 40);
  EXPECT_EQ(record.model_starts[0].network, NetworkRef::cluster(cluster_.id));
  EXPECT_EQ(a->state->peer_state->with([](PeerStateRecord& p) { return p.network_catalog.size(); }), 1u);
  ASSERT_TRUE(a->status());
  ASSERT_TRUE(a->status()->network_models);
  EXPECT_EQ(a->status()->network_models->size(), 1u);

  // The user's answers and requests through the session's channels.
  a->state->config->update([](ClientConfig& c) { c.auto_approve_inference_connections = false; });
  // Automatic approval is off from here on, so this offer goes to the user's list, unlike r1 with
  // the same requester and flags.
  push(
      R"({"type":"connectoffer","req_id":"r3","model":"llama","requested_by":"peer-b","requested_by_attestation_flags":1})");
  ASSERT_TRUE(eventually([&] { return a->state->offers->snapshot().connection_offers.size() == 1; }));
  using boost::system::error_code;
  ASSERT_TRUE(
      running.channels.connection_actions->try_send(error_code{}, ConnectionAction{"r3", true, cluster_.id}));
  // An answer needs just the request id, as the offer is already known; the model stays empty.
  ModelStartAction reject{ModelStartAction::Kind::respond, "s1", "", cluster_.id, std::nullopt, false};
  ASSERT_TRUE(running.channels.model_start_actions->try_send(error_code{}, reject));
  ModelStartAction start{ModelStartAction::Kind::request, "s2", "qwen", cluster_.id, std::nullopt, false};
  ASSERT_TRUE(running.channels.model_start_actions->try_send(error_code{}, start));
  // Addressed to another cluster, yet put into this session's channel. It must be dropped there,
  // or the count of requestmodelstart below would be 2.
  ModelStartAction elsewhere{
      ModelStartAction::Kind::request, "s3", "qwen", "another-cluster", std::nullopt, false};
  ASSERT_TRUE(running.channels.model_start_actions->try_send(error_code{}, elsewhere));
  ASSERT_TRUE(running.channels.moderation_actions->try_send(
      error_code{}, ModerationAction{ModerationAction::Kind::report, "peer-y", "spam"}));

  // The second peerreportack is the lobby's answer to the report made above; the first is the one
  // pushed earlier. The request log is built and printed just when the wait fails.
  ASSERT_TRUE(eventually([&] {
    return a->frames(*lobby_, "respondconnectoffer").size() == 3 &&
           a->frames(*lobby_, "respondmodelstart").size() == 1 &&
           a->frames(*lobby_, "requestmodelstart").size() == 1 &&
           a->frames(*lobby_, "peerreportack").size() == 2;
  })) <<
      [&] {
        std::string seen;
        for (auto& frame : lobby_->frames()) seen += (frame.from_peer ? "> " : "< ") + frame.text + "\n";
        return seen;
      }();
  EXPECT_EQ(a->frames(*lobby_, "respondconnectoffer").at(2).text,
            R"({"type":"respondconnectoffer","req_id":"r3","accept":true})");
  EXPECT_EQ(a->frames(*lobby_, "respondmodelstart").at(0).text,
            R"({"type":"respondmodelstart","req_id":"s1","accept":false})");
  // Compared as JSON, so the order of the members is left open here, whereas the answers above are
  // compared as text.
  EXPECT_EQ(
      parsed(a->frames(*lobby_, "requestmodelstart").at(0)),
      json(
          {{"type", "requestmodelstart"}, {"req_id", "s2"}, {"model", "qwen"}, {"cluster_id", cluster_.id}}));
  EXPECT_EQ(a->frames(*lobby_, "reportpeer").at(0).text,
            R"({"type":"reportpeer","target_peer_id":"peer-y","reason":"spam"})");
  // Taken again, since the earlier snapshot is a copy. The answered offers must be gone from both
  // lists, and the request sent to the lobby shows up as the latest start.
  record = a->state->offers->snapshot();
  EXPECT_TRUE(record.connection_offers.empty());
  EXPECT_TRUE(record.model_offers.empty());
  EXPECT_EQ(record.model_starts.back().status, "submitted");

  finish(running);
}

TEST_F(LobbySessionTest, RoutesTravelUnchangedBetweenTwoPeers) {
  auto a = peer("svc-a");
  auto b = peer("svc-b");
  std::vector<ProtocolMessage::Route> at_b;
  std::mutex mutex;
  // Only the receiving side is replaced; it keeps whole routes, so sender, target and payload can
  // all be compared.
  b->context->handle_route = [&](std::shared_ptr<LobbySession>,
                                 ProtocolMessage::Route route) -> asio::awaitable<Result<void>> {
    std::lock_guard lock(mutex);
    at_b.push_back(std::move(route));
    co_return Result<void>();
  };
  auto session_a = open(*a);
  auto session_b = open(*b);
  ASSERT_TRUE(session_a && session_b);
  auto running_a = run(session_a);
  auto running_b = run(session_b);
  // Both must have registered: the lobby can pass a route on only to a peer it has a socket for.
  ASSERT_TRUE(eventually([&] { return session_a->registered && session_b->registered; }));

  // The target comes first, then the sender. The line break inside the sdp is there to go through
  // JSON escaping on both ways.
  ProtocolMessage::Route route{b->peer_id, a->peer_id,
                               json{{"cluster_id", cluster_.id},
                                    {"connect_req_id", "connect_5"},
                                    {"sdp", "v=0\r\n"},
                                    {"sdp_type", "offer"}}};
  ASSERT_TRUE(rt_.block_on(send_lobby_message(*session_a, ProtocolMessage{route})));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return at_b.size() == 1;
  }));
  // Equality of the parsed routes shows that the peers read and write the same fields; the
  // comparison of the texts below is stricter and shows that the frame itself was not rewritten on
  // the way.
  EXPECT_EQ(at_b[0], route);
  auto sent = a->frames(*lobby_, "route");
  auto received = b->frames(*lobby_, "route");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(sent[0].text, received[0].text);

  finish(running_a);
  finish(running_b);
}

TEST_F(LobbySessionTest, UsageReportsReachTheLobbyThroughTheClusterSession) {
  auto a = peer("svc-a");
  auto session = open(*a);
  ASSERT_TRUE(session);
  auto running = run(session);
  SessionChannels channels(rt_.executor());
  // There is no keeper in this test, so the session is entered in the registry by hand. The sink
  // is asked for by cluster and not by session.
  a->state->lobby_sessions->open(cluster_.id, session, channels);
  auto sink = a->state->lobby_sessions->sink(cluster_.id);

  UsageReportInput input;
  input.req_id = "peer-b:1";
  input.role = "provider";
  input.peer_id = a->peer_id;
  input.remote_peer_id = "peer-b";
  input.model = "llama";
  input.path = "/v1/chat/completions";
  // The third number is the total, 10 + 5, which the report must carry as total_tokens.
  input.usage = TokenUsage{10, 5, 15};
  input.duration_ms = 42;
  spawn_token_usage_report(rt_.executor(), *a->db, sink, input);
  ASSERT_TRUE(eventually([&] { return a->frames(*lobby_, "reporttokenusage").size() == 1; }));
  const json report = parsed(a->frames(*lobby_, "reporttokenusage").at(0));
  EXPECT_EQ(report["req_id"], "peer-b:1");
  EXPECT_EQ(report["total_tokens"], 15);
  EXPECT_EQ(report["remote_peer_id"], "peer-b");

  // Without an open session the sink's sends fail instead of waiting.
  a->state->lobby_sessions->close(cluster_.id, session);
  // The session itself still runs and its socket is open; it has merely left the registry. The
  // sink was obtained while it was there, so the failure shows that it looks for the session at
  // each send and does not hold on to it.
  EXPECT_FALSE(rt_.block_on(sink->send_text("{}")));
  finish(running);
}

TEST_F(LobbySessionTest, LobbyCloseDropAndOversizedFramesEndTheSessionAndTheStatusSaysSo) {
  auto a = peer("svc-a");
  // The same peer opens a new session for each ending, which also shows that none of them keeps it
  // from coming back.
  for (const std::string ending : {"close", "drop", "oversized"}) {
    auto session = open(*a);
    ASSERT_TRUE(session);
    auto running = run(session);
    ASSERT_TRUE(eventually([&] { return a->status() && a->status()->lobby_connected; }));
    if (ending == "close") {
      lobby_->close_sockets(1000, "bye");
    } else if (ending == "drop") {
      lobby_->drop_sockets();
    } else {
      // Larger than any lobby message may be: the session ends instead of buffering it.
      lobby_->send_frame(a->peer_id, cluster_.id, std::string(5 * 1024 * 1024, 'x'));
    }
    // The test does not stop the session here: it has to notice the ending and finish by itself.
    ASSERT_TRUE(eventually([&] { return running.handle.finished(); }));
    EXPECT_FALSE(a->status()->lobby_connected);
    // A send on the ended session must come back with an error. Callers may still hold the
    // session, and a send that waited for a closed socket would hang them.
    EXPECT_FALSE(
        rt_.block_on(send_lobby_message(*session, ProtocolMessage{ProtocolMessage::ReportPeer{"x", {}}})));
    finish(running);
  }
}

TEST_F(LobbySessionTest, TlsLobbyIsReachedOnlyWithATrustedCertificate) {
  // The fixture's plain lobby goes first, so that just the TLS one is there to be reached.
  lobby_.reset();
  start_lobby(FakeLobby::Options{.tls = true});
  test::ScopedEnv tls("ZURERA_LOBBY_TLS", "1");
  TempDir other_ca_dir;
  // A complete authority of its own that did not issue the lobby's certificate. Its directory also
  // holds the database below and is declared before it, so it is removed after the database is
  // closed.
  const auto other = platform::http::test::make_test_certificates(other_ca_dir.path(), "IP:127.0.0.1");

  // Registration over TLS with the test CA, then sessions.
  auto db = open_tx_db_at((other_ca_dir.path() / "tx.db").string()).value();
  auto client_options = lobby_http_client_options();
  // Added to the normal client options, so the registration runs with the settings used outside
  // the tests and one more authority.
  client_options.extra_ca_file = lobby_->ca_file();
  auto client = platform::http::Client::create(client_options).value();
  PeerRegistrationInputs inputs;
  inputs.lobby_address = lobby_->address();
  inputs.service_name = "svc-tls";
  inputs.service_password = "pw";
  inputs.create_new_service = true;
  auto registered = rt_.block_on(register_peer_with_lobby(client, db, inputs));
  ASSERT_TRUE(registered) << registered.error();

  // Filled in by hand from the client and database registered above, with just the parts this
  // connection uses.
  auto context = std::make_shared<LobbySessionContext>(client, db);
  context->config = std::make_shared<SharedClientConfig>();
  context->ice_servers = std::make_shared<IceServerList>();
  context->connections = std::make_shared<SharedConnectionTable>();
  context->network_models = std::make_shared<NetworkModelMaps>();
  context->lobby_state = std::make_shared<LobbyState>();
  context->lobby_links = std::make_shared<LobbyLinks>();
  const SessionTarget target{registered->peer_id.to_string(), cluster_.id, lobby_->address(), "room"};

  // The WebSocket takes its authority from the context and the HTTP client from its own options,
  // so the two are set separately.
  context->extra_ca_file = lobby_->ca_file();
  auto session = rt_.block_on(connect_lobby_websocket(target, context));
  ASSERT_TRUE(session) << session.error();
  // Reads the first frame straight from the connection, with no session loop running; an error
  // here would mean that the socket opened but the lobby said nothing within the bound.
  auto first = rt_.block_on((*session)->next(kBound));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::parse(first->data)["type"], "registered");
  rt_.block_on((*session)->close());

  // Just the context's authority is exchanged. The registration before the connect still uses the
  // client that knows the lobby's certificate, so the refusal comes from the WebSocket's own
  // check.
  context->extra_ca_file = other.ca_file;
  auto untrusted = rt_.block_on(connect_lobby_websocket(target, context));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("tls"), std::string::npos) << untrusted.error();
}

}  // namespace
}  // namespace zurera
