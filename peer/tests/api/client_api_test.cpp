// The client API's core routes over a real socket, against the fake lobby and
// a real store and configuration file in a temporary folder: registration per
// lobby mode, its failures part-way, beta sign-up, setup and status, settings,
// chat sessions and transactions.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/client_server.hpp"
#include "config/client_config_file.hpp"
#include "config/client_config_json.hpp"
#include "config/membership_ops.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/client_api_fixture.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/eventually.hpp"
#include "peer/tests/support/raw_http.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer_core/app_state.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "tx_db/transactions.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using test::FakeLobby;
using test::raw_http;
using test::ScopedEnv;

// Each test drives the server through call() and then compares three places that must agree: the
// reply, the configuration file read by saved(), and the copy in memory behind shared_ and state_.
// A test that needs a prepared configuration passes it to start() before its first request.
class ClientApiTest : public test::ClientApiFixture {};

// The body carries what the open mode asks of a new service: accepted terms, a name, a password
// and a contact email. The name is padded so that the tests can see it trimmed, from " acme " to
// "acme".
const char* kNewService =
    R"({"has_existing_service":false,"terms_accepted":true,"service_name":" acme ","service_password":"pw",)"
    R"("contact_email":"a@b.c"})";

// One request registers the peer, creates the service and joins a cluster. With no cluster name in
// the body the cluster is "europe". Setup still stays open, because no LLM server is attached.
TEST_F(ClientApiTest, OpenModeCreatesAServiceAndJoinsEurope) {
  lobby_->set_peer_registration("open");
  const auto reply = call("POST", "/api/client/register", kNewService);
  // A failed registration can answer in plain text, on which the parse below would throw, so the
  // test stops here and prints the body.
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const auto result = nlohmann::json::parse(reply.body);
  EXPECT_EQ(result["service_name"], "acme");
  EXPECT_EQ(result["credit_balance"], 1000);
  EXPECT_EQ(result["created_new_service"], true);

  const ClientConfig file = saved();
  EXPECT_EQ(file.peer_id, result["peer_id"].get<std::string>());
  EXPECT_EQ(file.service_id, result["service_id"].get<std::string>());
  // The size is asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(file.clusters.size(), 1u);
  EXPECT_EQ(file.clusters[0].name, "europe");
  EXPECT_FALSE(file.setup_complete);  // no LLM server attached yet
  // File and memory are compared in their written form, so a field that reached just one of them
  // shows up as a difference in the text.
  EXPECT_EQ(write_client_config(shared_->snapshot()), write_client_config(file));
  EXPECT_FALSE(state_->setup_complete->load());
  // An incomplete setup sends no start message. The controlled-mode test below completes its setup
  // and counts exactly one.
  EXPECT_EQ(start_messages(), 0u);
  const auto registered = lobby_->requests("/api/peers/register");
  ASSERT_EQ(registered.size(), 1u);
  // The name is checked in the lobby's copy as well: trimming the reply alone would still have
  // registered " acme " there.
  EXPECT_NE(registered[0].body.find(R"("service_name":"acme")"), std::string::npos);

  // A peer identity and a cluster are in place but no attached server, which makes this step 3 of
  // the setup; the same state with the setup complete reports step 4.
  const auto setup = call("GET", "/api/client/setup");
  EXPECT_EQ(setup.body,
            R"({"complete":false,"step":3,"has_peer":true,"has_clusters":true,"has_swarms":false,)"
            R"("p2p_mode":"cluster","has_llm":false})");
}

// In a controlled mode the service must already exist at the lobby, so the body needs neither
// accepted terms nor a contact email. An attached server in the configuration lets this
// registration complete the setup in one go.
TEST_F(ClientApiTest, ControlledModeNeedsOnlyTheServiceAndCompletesSetupWithAServer) {
  lobby_->set_peer_registration("invite_only");
  // The negative balance is easy to recognise: when -7 appears in the reply and later in the
  // status, it can have come from this service alone, and it shows that the sign survives.
  lobby_->add_service("team", "secret", -7);
  ClientConfig config;
  LlmServerEntry server;
  server.id = "s1";
  server.kind = "ollama";
  server.url = "http://127.0.0.1:9";
  // The attached flag is what counts for the setup. Without an attached server the same route
  // leaves setup_complete false, as the open-mode test shows.
  server.attached = true;
  config.llm_servers.push_back(server);
  // The configuration has to be in place before the request, since the registration looks at its
  // servers when it decides whether the setup is complete.
  start(config);

  const auto reply =
      call("POST", "/api/client/register",
           R"({"has_existing_service":false,"service_name":"team","service_password":"secret",)"
           R"("cluster_name":"  lab  "})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto result = nlohmann::json::parse(reply.body);
  EXPECT_EQ(result["credit_balance"], -7);
  // The body says has_existing_service false, yet nothing is created: a controlled mode signs in
  // to the existing service whatever that field says.
  EXPECT_EQ(result["created_new_service"], false);
  const ClientConfig file = saved();
  ASSERT_EQ(file.clusters.size(), 1u);
  // The requested name replaces the default "europe" and is trimmed, from "  lab  " to "lab".
  EXPECT_EQ(file.clusters[0].name, "lab");
  EXPECT_TRUE(file.setup_complete);
  EXPECT_EQ(write_client_config(shared_->snapshot()), write_client_config(file));
  EXPECT_TRUE(state_->setup_complete->load());
  EXPECT_EQ(start_messages(), 1u);
  EXPECT_EQ(call("GET", "/api/client/setup").body.find(R"("step":4)") != std::string::npos, true);

  // The status asks the lobby beside its reply (whether it answers, the
  // balance of the stored service): a later status shows what it found.
  nlohmann::json status;
  // Each round sends a new status request, so the polling itself gives the server further chances
  // to ask the lobby. The parsed reply is kept outside the lambda, and the checks below read the
  // very reply that ended the wait.
  EXPECT_TRUE(test::eventually([&] {
    status = nlohmann::json::parse(call("GET", "/api/client/status").body);
    return status["lobby_connected"] == true;
  }));
  EXPECT_EQ(status["credit_balance"], -7);
  EXPECT_EQ(status["lobby_connected"], true);
  EXPECT_EQ(status["service_name"], "team");
  EXPECT_EQ(status["clusters"][0]["name"], "lab");
}

// A configuration that was complete registers again while no server is attached. The flag must go
// down in the file and in the atomic alike, or the two would disagree after the next start.
TEST_F(ClientApiTest, ReRegistrationWithoutAnAttachedServerLowersTheSetupFlagInFileAndMemory) {
  lobby_->set_peer_registration("open");
  ClientConfig config;
  config.peer_id = "0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11";
  config.service_id = "4a1d2c3b-0000-4000-8000-000000000001";
  config.setup_complete = true;
  // This membership is built from an empty lobby response and does not match "europe". The join
  // therefore adds an entry instead of replacing this one, which gives the two clusters expected
  // at the end.
  config.clusters.push_back(cluster_membership_from_lobby(ClusterResponse{}, std::nullopt));
  start(config);
  // The flag has to be up at this point; otherwise the false checked below could be its initial
  // value and would prove nothing.
  ASSERT_TRUE(state_->setup_complete->load());
  ASSERT_EQ(call("POST", "/api/client/register", kNewService).status, 200u);
  EXPECT_FALSE(saved().setup_complete);
  EXPECT_FALSE(state_->setup_complete->load());
  EXPECT_EQ(saved().clusters.size(), 2u);  // the old one kept, "europe" added
}

// A membership's thermal pause shows as the status is read: the guard turns
// active just after it pauses the memberships, and the managers' views
// written in between (their thermal flag still down) are not read as they
// stand until the managers' next refresh.
TEST_F(ClientApiTest, StatusShowsAThermalPauseAsTheGuardHoldsIt) {
  ClientConfig config;
  config.clusters.push_back(test::cluster("c1"));
  config.swarms.push_back(test::swarm("s1", "t"));
  // Both memberships refuse jobs from the start and keep doing so to the end. The guard's flag is
  // the one thing that changes later, so it alone decides between a pause by hand and a thermal
  // pause.
  for (auto& membership : config.clusters) membership.accepting_jobs = false;
  for (auto& membership : config.swarms) membership.accepting_jobs = false;
  start(config);
  // The ids tie these views to the memberships above. Their thermal flag keeps its default of
  // false, so a true in the reply cannot have been copied from a view.
  ClusterStatusView cluster;
  cluster.cluster_id = "c1";
  SwarmStatusView swarm;
  swarm.swarm_id = "s1";
  state_->peer_state->with([&](PeerStateRecord& peer) {
    peer.cluster_views = {cluster};
    peer.swarm_views = {swarm};
  });
  // Every call makes a fresh status request and returns the cluster's flag first and the swarm's
  // second.
  const auto paused = [&] {
    const auto status = nlohmann::json::parse(call("GET", "/api/client/status").body);
    return std::pair{status["clusters"][0]["thermal_paused"].get<bool>(),
                     status["swarms"][0]["thermal_paused"].get<bool>()};
  };
  EXPECT_EQ(paused(), std::pair(false, false)) << "paused by hand, not by the guard";
  // No view is rewritten here. The reply can turn true just by combining the guard's present state
  // with memberships that accept no jobs.
  state_->gpu_monitor->update([](GpuPublished& p) { p.gpu_thermal_guard.active = true; });
  EXPECT_EQ(paused(), std::pair(true, true));
  // The memberships still refuse jobs, but with the guard inactive that counts as a pause by hand
  // again.
  state_->gpu_monitor->update([](GpuPublished& p) { p.gpu_thermal_guard.active = false; });
  EXPECT_EQ(paused(), std::pair(false, false));
}

// The status shows what the lobby sessions and the model runs keep.
TEST_F(ClientApiTest, StatusShowsTheLobbySessionsOffersAndTheLocalRuns) {
  // The clock is set before start() and stands 100 seconds after the offer's stamp of 1700000000,
  // so the fixed stamps below do not meet the real time of the test run.
  offer_clock_ = [] { return std::uint64_t{1700000100}; };
  start({});
  state_->offers->put(
      IncomingConnectionOffer{"c-1", "llama3", NetworkRef::cluster("europe"), "peer-b", 1700000000});
  ModelStartRequest start;
  start.req_id = "s-1";
  start.model = "qwen";
  start.status = "pending";
  start.progress_pct = 40;
  start.updated_at_unix = 1700000001;
  state_->offers->put(start);
  // The last two arguments are optional: this run has no value for the first and a progress of 30
  // for the second.
  state_->model_runs->update("job-1", "llama3", "downloading", std::nullopt, std::uint8_t{30});
  const auto status = nlohmann::json::parse(call("GET", "/api/client/status").body);
  ASSERT_EQ(status["incoming_connection_offers"].size(), 1u) << status.dump();
  EXPECT_EQ(status["incoming_connection_offers"][0]["req_id"], "c-1");
  // The kind of network decides the key: a cluster reference is written as "cluster_id", while a
  // swarm reference becomes "swarm_id", as the fixed-form test below shows.
  EXPECT_EQ(status["incoming_connection_offers"][0]["cluster_id"], "europe");
  ASSERT_EQ(status["model_start_requests"].size(), 1u);
  EXPECT_EQ(status["model_start_requests"][0]["progress_pct"], 40);
  ASSERT_EQ(status["local_model_runs"].size(), 1u);
  EXPECT_EQ(status["local_model_runs"][0]["job_id"], "job-1");
  EXPECT_EQ(status["local_model_runs"][0]["status"], "downloading");
}

// A connection's age is taken at every status read, not when its view was
// built (a view is built only when a connection opens or closes).
TEST_F(ClientApiTest, ConnectionAgesAreTakenAtEveryStatusRead) {
  ConnectionView view;
  view.peer_id = "peer-b";
  view.swarm_id = "s1";
  view.direction = "inbound";
  // The view holds a steady-clock instant 90 seconds in the past and no age, so the server has to
  // work out since_secs itself when the status is read.
  view.connected_at = std::chrono::steady_clock::now() - std::chrono::seconds(90);
  // This replaces the whole list of connections, which is why the reply must hold exactly one
  // peer.
  state_->peer_state->with([&](PeerStateRecord& peer) { peer.runtime_views.connections = {view}; });
  const auto status = nlohmann::json::parse(call("GET", "/api/client/status").body);
  const auto& peers = status["connections"]["peers"];
  ASSERT_EQ(peers.size(), 1u) << status.dump();
  // At least 90 seconds have passed by the time of the read, so the lower bound is exact. The
  // upper one leaves room for a slow machine but still catches a wrong unit: 90 seconds in
  // milliseconds would be 90000.
  EXPECT_GE(peers[0]["since_secs"].get<std::uint64_t>(), 90u);
  EXPECT_LT(peers[0]["since_secs"].get<std::uint64_t>(), 3600u);
}

// The status's offer lists, byte for byte, and the order of its keys: what the
// dashboard and other clients read stays the same whichever side wrote an entry.
TEST_F(ClientApiTest, StatusListsOffersStartsAndRunsInTheirFixedForm) {
  // A swarm's gossiped offer and own model start, then a cluster's.
  offer_clock_ = [] { return std::uint64_t{1700000100}; };
  // The board starts empty, so the entries put below are the full content of each list in the
  // reply.
  start({});
  OfferBoard& board = *state_->offers;
  // The entry without a disk size and a run-on-requester choice must come out without those two
  // keys, not with null. The ids ending in 2 go in first and are also expected first, so the lists
  // are not sorted by id.
  board.put(IncomingModelOffer{"m-2", "phi", NetworkRef::swarm("s1"), "peer-s", 4096, std::nullopt,
                               std::nullopt, 1700000004});
  // Progress, provider, peers and message are all unset here, and the expected text has none of
  // their keys.
  board.put(ModelStartRequest{"s-2", "qwen", NetworkRef::swarm("s1"), "pending", std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, 1700000003});
  board.put(IncomingConnectionOffer{"c-1", "llama3", NetworkRef::cluster("europe"), "peer-b", 1700000000});
  // The counterpart to "m-2": every optional value is set, so "disk_size_mb" and
  // "run_on_requester" appear in the expected text.
  board.put(IncomingModelOffer{"m-1", "mistral", NetworkRef::cluster("europe"), "peer-c", 8000, 4100, true,
                               1700000002});
  board.put(ModelStartRequest{"s-1", "qwen", NetworkRef::cluster("europe"), "downloading", 40, "peer-p",
                              std::vector<std::string>{"peer-p"}, "pulling", 1700000001});
  state_->model_runs->update("job-1", "llama3", "downloading", std::nullopt, std::uint8_t{30});
  const std::string body = call("GET", "/api/client/status").body;
  // ordered_json keeps the keys as they stand in the body. Plain nlohmann::json sorts them by
  // name, and the checks of the order below would then test nothing.
  const auto status = nlohmann::ordered_json::parse(body);
  // Joining the keys lets one comparison catch a missing key, an extra one and a changed order.
  std::string keys;
  for (const auto& item : status.items()) keys += item.key() + ",";
  EXPECT_EQ(
      keys,
      "peer_id,service_id,service_name,lobby_host,lobby_api_url,proxy_port,proxy_bind,client_url,clusters,"
      "swarms,p2p_mode,credit_balance,lobby_connected,setup_complete,llm_servers,attached_server_count,"
      "local_model_collisions,local_models,network_models,hidden_models,gpu_host,gpu_history,connections,"
      "model_start_requests,incoming_model_offers,incoming_connection_offers,local_model_runs,"
      "auto_approve_run_model_request,auto_approve_inference_connections,allow_unattested_peers,"
      "ollama_tls_insecure,default_num_predict,default_num_ctx,network_paused,network_disconnected,"
      "gpu_thermal_guard,default_schedule_enabled,default_schedule_start,default_schedule_end,"
      "gpu_thermal_guard_enabled,gpu_thermal_threshold_c,gpu_thermal_duration_secs,gpu_thermal_cooldown_c,"
      "gpu_thermal_auto_resume,");
  EXPECT_EQ(
      status["model_start_requests"].dump(),
      R"([{"req_id":"s-2","model":"qwen","swarm_id":"s1","status":"pending","updated_at_unix":1700000003},)"
      R"({"req_id":"s-1","model":"qwen","cluster_id":"europe","status":"downloading","progress_pct":40,)"
      R"("provider_peer":"peer-p","peers":["peer-p"],"message":"pulling","updated_at_unix":1700000001}])");
  EXPECT_EQ(
      status["incoming_model_offers"].dump(),
      R"([{"req_id":"m-2","model":"phi","swarm_id":"s1","requested_by":"peer-s","estimated_vram_mb":4096,)"
      R"("received_at_unix":1700000004},)"
      R"({"req_id":"m-1","model":"mistral","cluster_id":"europe","requested_by":"peer-c",)"
      R"("estimated_vram_mb":8000,"disk_size_mb":4100,"run_on_requester":true,"received_at_unix":1700000002}])");
  EXPECT_EQ(status["incoming_connection_offers"].dump(),
            R"([{"req_id":"c-1","model":"llama3","cluster_id":"europe","requested_by":"peer-b",)"
            R"("received_at_unix":1700000000}])");
  // A run's time stamp is not passed to update(), so its value is not fixed. The text is cut just
  // before that key's name, which is why the expected string ends with the key's opening quote.
  // Were the key missing, find() would return npos, the whole text would be compared and the check
  // would fail.
  const std::string runs = status["local_model_runs"].dump();
  EXPECT_EQ(runs.substr(0, runs.find("updated_at_unix")),
            R"([{"job_id":"job-1","model":"llama3","status":"downloading","progress_pct":30,")");
}

// Each refused body must leave no trace: no registration at the lobby and no configuration file on
// disk.
TEST_F(ClientApiTest, RefusalsComeBeforeTheLobbyIsAskedToRegister) {
  lobby_->set_peer_registration("open");
  // The statuses tell two kinds of fault apart. A body that reads but breaks a rule gets 400, and
  // one without a required field gets 422. A name of blanks counts as missing. For "{}" the error
  // is reported at the closing brace, which is column 2.
  const struct {
    const char* body;
    unsigned status;
    const char* text;
  } cases[] = {
      {R"({"has_existing_service":false})", 400, "terms acceptance required"},
      {R"({"has_existing_service":true,"service_name":"  "})", 400, "service name required"},
      {"{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `has_existing_service` "
       "at line 1 column 2"},
  };
  for (const auto& c : cases) {
    const auto reply = call("POST", "/api/client/register", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
  }
  // raw_http sets the header by hand, because this case needs a content type other than JSON.
  const auto plain = raw_http(server_->port(), "POST", "/api/client/register",
                              {{"Content-Type", "text/plain"}}, R"({"has_existing_service":true})");
  EXPECT_EQ(plain.status, 415u);
  // Just the registration path has to be empty. The checks on the body depend on the lobby's mode,
  // so its public configuration may well have been asked for already.
  EXPECT_TRUE(lobby_->requests("/api/peers/register").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "client_config.json"));
}

// The lobby hands out the identity before the cluster is joined. When the join then fails, the
// identity must still be kept, or the lobby would know a peer that this client has forgotten.
TEST_F(ClientApiTest, AFailedJoinKeepsTheIdentityInFileAndMemoryAlike) {
  lobby_->set_peer_registration("open");
  // The join alone is made to fail; the registration before it still succeeds.
  lobby_->set_override("/api/clusters/join", FakeLobby::Override::reply(500, "down"));
  const auto reply = call("POST", "/api/client/register", kNewService);
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body,
            R"({"error":"Cluster join failed: Cluster join failed (500 Internal Server Error): down"})");
  const ClientConfig file = saved();
  // The reply was an error, yet the peer id is in the file. The cluster list stays empty and the
  // setup stays open, so a later attempt can pick up from here.
  EXPECT_TRUE(file.peer_id);
  EXPECT_TRUE(file.clusters.empty());
  EXPECT_FALSE(file.setup_complete);
  EXPECT_EQ(write_client_config(shared_->snapshot()), write_client_config(file));

  // A lobby that refuses the registration changes nothing.
  lobby_->clear_override("/api/clusters/join");
  // Now the first step fails. The join override was cleared before, so the 502 below can have come
  // from the registration alone.
  lobby_->set_override("/api/peers/register", FakeLobby::Override::reply(403, "no"));
  const auto refused = call("POST", "/api/client/register", kNewService);
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body,
            R"({"error":"Peer registration failed: Peer registration failed (403 Forbidden): no"})");
  // The whole configuration is compared with the one saved after the first attempt: a refusal must
  // not wipe the identity gained there.
  EXPECT_EQ(saved(), file);
  EXPECT_EQ(write_client_config(shared_->snapshot()), write_client_config(file));
}

// Two registrations run at once, and the order of the lobby's log shows whether they overlapped.
// Which one goes first is left open, as every check holds either way.
TEST_F(ClientApiTest, RegistrationsTakeTurns) {
  lobby_->set_peer_registration("open");
  // The delay keeps one registration in progress while the other arrives. Without turn-taking the
  // log would then mix, for instance with two config requests before the first registration.
  lobby_->set_override("/api/peers/register", FakeLobby::Override::after(std::chrono::milliseconds(200)));
  const char* second = R"({"has_existing_service":false,"terms_accepted":true,"service_name":"other",)"
                       R"("service_password":"pw","contact_email":"a@b.c"})";
  std::thread other([&] { EXPECT_EQ(call("POST", "/api/client/register", second).status, 200u); });
  EXPECT_EQ(call("POST", "/api/client/register", kNewService).status, 200u);
  // The thread must be joined before the log is read, or the second registration's calls could
  // still be missing from it.
  other.join();
  // Each registration's three lobby calls come together, never mixed with the other's.
  std::vector<std::string> paths;
  for (const auto& logged : lobby_->requests()) paths.push_back(logged.path);
  const std::vector<std::string> one = {"/api/public/config", "/api/peers/register", "/api/clusters/join"};
  // Two registrations of three calls each make six. The assertion also guards the iterators below,
  // which would run past the end of a shorter list.
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(std::vector(paths.begin(), paths.begin() + 3), one);
  EXPECT_EQ(std::vector(paths.begin() + 3, paths.end()), one);
  // After both turns the file and the memory must hold the same result; a write based on an old
  // copy would make them differ.
  EXPECT_EQ(write_client_config(shared_->snapshot()), write_client_config(saved()));
}

// A configuration file that cannot be saved would lose the identity the lobby
// gives: the registration is refused first, naming the path.
TEST_F(ClientApiTest, AConfigurationThatCannotBeSavedIsRefusedBeforeTheLobbyHearsOfIt) {
  lobby_->set_peer_registration("open");
  // A plain file in the place of a folder, and below a folder in the place of the file, fail
  // whatever rights the user has. The test therefore also works as root, where a write-protected
  // folder would not stop the save.
  test::write_file(dir_.path() / "blocker", "x");
  std::filesystem::create_directories(dir_.path() / "a-folder");
  const struct {
    std::filesystem::path path;
    const char* why;
  } cases[] = {
      {dir_.path() / "blocker" / "client_config.json", "Not a directory (os error 20)"},
      {dir_.path() / "a-folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // The variable is scoped to one round of the loop, so each case sees its own path.
    ScopedEnv blocked("ZURERA_CONFIG_PATH", c.path.string());
    const auto reply = call("POST", "/api/client/register", kNewService);
    // The fault lies on this machine, hence 500; failures of the lobby are answered with 502.
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "The configuration file " + c.path.string() + " cannot be saved: " + c.why +
                              ". Point ZURERA_CONFIG_PATH at a file in a folder this program may write.");
    EXPECT_FALSE(shared_->snapshot().peer_id);
    EXPECT_FALSE(state_->setup_complete->load());
  }
  // One check after the loop covers both cases, since the lobby's log grows over the whole test.
  EXPECT_TRUE(lobby_->requests("/api/peers/register").empty());
}

// A lobby that does not tell its mode is treated as open, and the registration goes through with a
// warning. That works here because kNewService holds all that the open mode demands.
TEST_F(ClientApiTest, UnavailableLobbyConfigTakesTheOpenPath) {
  lobby_->set_override("/api/public/config", FakeLobby::Override::reply(404, "gone"));
  // The capture spans the one request, so the text can hold nothing from the other calls of this
  // test.
  testing::internal::CaptureStderr();
  const auto reply = call("POST", "/api/client/register", kNewService);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NE(
      err.find("⚠️ Lobby config unavailable, using registration defaults: Lobby config fetch failed (404 "
               "Not Found): gone"),
      std::string::npos)
      << err;
  // "pw" is the password in kNewService. The field name "service_password" does not contain these
  // two letters side by side, so a match would mean the value itself was logged.
  EXPECT_EQ(err.find("pw"), std::string::npos) << "a password reached a log line";

  // The registration tolerates the missing lobby configuration, but the route that exists to show
  // it has nothing to fall back on and answers 502.
  const auto config = call("GET", "/api/client/lobby-config");
  EXPECT_EQ(config.status, 502u);
  EXPECT_EQ(config.body,
            R"({"error":"Lobby config fetch failed: Lobby config fetch failed (404 Not Found): gone"})");
  lobby_->clear_override("/api/public/config");
  lobby_->set_peer_registration("Register");
  // The mode is passed on exactly as the lobby spells it, capital letter included.
  EXPECT_EQ(call("GET", "/api/client/lobby-config").body, R"({"peer_registration":"Register"})");
}

TEST_F(ClientApiTest, BetaSignupForwardsTrimmedValues) {
  // The body lacks terms_accepted, which then reads as false. The request is refused before
  // anything is sent to the lobby.
  const auto refused =
      call("POST", "/api/client/beta-signup", R"({"email":"a","service_name":"b","service_password":"c"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "terms acceptance required");
  EXPECT_TRUE(lobby_->requests("/api/beta/signup").empty());

  const auto sent =
      call("POST", "/api/client/beta-signup",
           R"({"email":" a@b ","service_name":"b","service_password":"c","terms_accepted":true})");
  EXPECT_EQ(sent.status, 200u);
  EXPECT_EQ(
      sent.body,
      R"({"status":"pending","message":"Your request will be reviewed and you will be contacted soon."})");
  const auto logged = lobby_->requests("/api/beta/signup");
  ASSERT_EQ(logged.size(), 1u);
  // The forwarded body is compared byte for byte: the email has lost its blanks, and the accepted
  // terms go along.
  EXPECT_EQ(logged[0].body,
            R"({"email":"a@b","service_name":"b","service_password":"c","terms_accepted":true})");

  // The lobby's 409 reaches the caller as a 502 with the original status in the text. Unlike the
  // registration's failures, this one is plain text and not an "error" object.
  lobby_->set_override("/api/beta/signup", FakeLobby::Override::reply(409, "taken"));
  const auto conflict =
      call("POST", "/api/client/beta-signup",
           R"({"email":"a","service_name":"b","service_password":"c","terms_accepted":true})");
  EXPECT_EQ(conflict.status, 502u);
  EXPECT_EQ(conflict.body, "Beta signup failed (409 Conflict): taken");
}

// The thermal threshold of 255 and the schedule start "nonsense" come back unchanged, so neither
// is checked for sense. A default_num_predict of 0 is different: it is stored as unset and shown
// as null.
TEST_F(ClientApiTest, SettingsAreSavedAndShownAsStored) {
  const auto put = call("PUT", "/api/client/settings",
                        R"({"default_num_predict":0,"default_num_ctx":4096,"gpu_thermal_threshold_c":255,)"
                        R"("default_schedule_start":"nonsense","auto_approve_inference_connections":false})");
  ASSERT_EQ(put.status, 200u) << put.body;
  // Settings that the body did not name show their defaults, such as true for ollama_tls_insecure,
  // or null where no value is stored.
  const std::string expected =
      R"({"auto_approve_run_model_request":false,"auto_approve_inference_connections":false,)"
      R"("allow_unattested_peers":false,"ollama_tls_insecure":true,"default_num_predict":null,)"
      R"("default_num_ctx":4096,"default_schedule_enabled":null,"default_schedule_start":"nonsense",)"
      R"("default_schedule_end":null,"gpu_thermal_guard_enabled":null,"gpu_thermal_threshold_c":255,)"
      R"("gpu_thermal_duration_secs":null,"gpu_thermal_cooldown_c":null,"gpu_thermal_auto_resume":null})";
  EXPECT_EQ(put.body, expected);
  EXPECT_EQ(call("GET", "/api/client/settings").body, expected);
  EXPECT_EQ(saved().default_num_ctx, 4096u);
  // An empty object is a valid update that changes nothing, and the reply still lists all the
  // settings.
  EXPECT_EQ(call("PUT", "/api/client/settings", "{}").body, expected);

  // The field is unsigned, so -1 fails while the body is being read, before any setting is
  // touched; the stored 4096 stays.
  const auto refused = call("PUT", "/api/client/settings", R"({"default_num_ctx":-1})");
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(saved().default_num_ctx, 4096u);
}

TEST_F(ClientApiTest, ATlsSwitchChangeReattachesTheServersOnce) {
  // The counter is compared with its value at this point and not with a fixed number, because the
  // start may already have raised it. The TLS setting is true by default, so the first request is
  // a real change.
  const auto before = state_->catalog_generation->load();
  EXPECT_EQ(call("PUT", "/api/client/settings", R"({"ollama_tls_insecure":false})").status, 200u);
  EXPECT_EQ(state_->catalog_generation->load(), before + 1);
  EXPECT_EQ(call("PUT", "/api/client/settings", R"({"ollama_tls_insecure":false})").status, 200u);
  EXPECT_EQ(state_->catalog_generation->load(), before + 1);  // the same value: nothing rebuilt
  EXPECT_FALSE(saved().ollama_tls_insecure);
}

TEST_F(ClientApiTest, ChatSessionsLiveInTheStore) {
  EXPECT_EQ(call("GET", "/api/client/chat/sessions").body, R"({"sessions":[]})");
  // A title of blanks counts as none and becomes "New chat", which also marks the title as still
  // open to be derived from a message.
  const auto first =
      nlohmann::json::parse(call("POST", "/api/client/chat/sessions", R"({"title":"  "})").body);
  EXPECT_EQ(first["title"], "New chat");
  EXPECT_EQ(first["model"], "");
  EXPECT_EQ(first["messages"], nlohmann::json::array());
  const std::string id = first["id"];
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);

  const auto saved_one = call("PUT", "/api/client/chat/sessions/" + id,
                              R"({"model":"m","messages":[{"role":"user","content":" tell me "},)"
                              R"({"role":"assistant","content":"ok"}]})");
  ASSERT_EQ(saved_one.status, 200u) << saved_one.body;
  // The stored title was still "New chat", so it is now taken from the first user message, trimmed
  // from " tell me " to "tell me".
  EXPECT_EQ(nlohmann::json::parse(saved_one.body)["title"], "tell me");

  // Without "messages" the conversation stays; an empty model keeps the stored one.
  const auto renamed = nlohmann::json::parse(
      call("PUT", "/api/client/chat/sessions/" + id, R"({"title":"x","model":""})").body);
  EXPECT_EQ(renamed["title"], "x");
  EXPECT_EQ(renamed["model"], "m");
  EXPECT_EQ(renamed["messages"].size(), 2u);

  // A PUT to an unknown id creates the session under that id instead of answering 404, which is
  // why the list below has two entries.
  const auto other = call("PUT", "/api/client/chat/sessions/never-made", "{}");
  EXPECT_EQ(other.status, 200u);
  const auto list = nlohmann::json::parse(call("GET", "/api/client/chat/sessions").body)["sessions"];
  ASSERT_EQ(list.size(), 2u);
  // The counts are added so that the order of the list does not matter: 2 messages in the first
  // session and 0 in the other make 2.
  EXPECT_EQ(list[0]["message_count"].get<int>() + list[1]["message_count"].get<int>(), 2);

  const auto missing = call("GET", "/api/client/chat/sessions/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "chat session not found");
  const auto removed = call("DELETE", "/api/client/chat/sessions/" + id);
  EXPECT_EQ(removed.status, 204u);
  EXPECT_EQ(removed.body, "");
  // The second removal finds nothing, which shows that the first one really took the session out
  // of the store.
  const auto again = call("DELETE", "/api/client/chat/sessions/" + id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "chat session not found");
}

TEST_F(ClientApiTest, TransactionRoutesReadTheirQueries) {
  EXPECT_EQ(call("GET", "/api/client/transactions").body, "[]");
  // "%2B" decodes to a plus sign, and "+20" reads as the number 20.
  EXPECT_EQ(call("GET", "/api/client/transactions?limit=%2B20").status, 200u);
  // A bare plus in a query string stands for a blank, so the value becomes " 20", which does not
  // read as a number.
  const auto bad = call("GET", "/api/client/transactions?limit=+20");
  EXPECT_EQ(bad.status, 400u);
  // rfind with position 0 tests for a prefix, so the details after it may change without breaking
  // the test.
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string: ", 0), 0u) << bad.body;
  EXPECT_EQ(call("GET", "/api/client/transactions/stats").body,
            R"({"by_model":[],"by_peer":[],"local_tokens":0,"swarm_tokens":0})");
  // A key that is present but empty is an error, unlike one that is left out, as in the request
  // before.
  EXPECT_EQ(call("GET", "/api/client/transactions/stats?since_unix=").status, 400u);
}

}  // namespace
}  // namespace zurera
