// The swarm manager over real node tasks: its route error texts, forwarding
// to a node, the reap and restart of an ended node, the stop of a swarm left
// by a resync, and requests that wait too long for their provider.
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>

#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/stdout_capture.hpp"
#include "peer/tests/swarm/swarm_fixture.hpp"
#include "swarm/node_addresses.hpp"
#include "swarm/swarm_routing.hpp"
#include "tx_db/key_records.hpp"

namespace zurera::test {
namespace {

namespace asio = boost::asio;

// Nodes are stopped before the runtime goes.
constexpr std::chrono::milliseconds kStopBound{2000};

// One error item, the whole reply of a refused command (built outside coroutines: g++ 12
// mishandles initializer lists inside them).
std::vector<ProxyReplyItem> one_error(const std::string& text) {
  return {ProxyReplyItem::error(text)};
}

// Wraps the entries in the shared, read-only form that a ModelLists entry holds for its swarm.
SharedModelList models(std::vector<Json> entries) {
  return std::make_shared<const ModelList>(std::move(entries));
}

// Each row gives the swarms' lists in order and the swarm expected for model "m". Names are
// compared with their case, so a list holding only "M" gives no swarm. In the text row "9" does
// not beat the 2 of swarm b, so a count in quotes is not read as a number.
TEST(SwarmRouting, TheSwarmWithTheMostPeersForTheModelWins) {
  struct Case {
    std::string name;
    ModelLists lists;
    std::optional<std::string> expected;
  };
  const Json m3 = Json::parse(R"({"name":"m","_peer_count":3})");
  const Json m5 = Json::parse(R"({"name":"m","_peer_count":5})");
  const std::vector<Case> cases = {
      {"higher count", {{"a", models({m3})}, {"b", models({m5})}}, "b"},
      {"tie keeps the first", {{"a", models({m3})}, {"b", models({m3})}}, "a"},
      {"5.0 counts as 1",
       {{"a", models({Json::parse(R"({"name":"m","_peer_count":5.0})")})},
        {"b", models({Json::parse(R"({"name":"m"})")})}},
       "a"},
      {"negative counts as 1",
       {{"a", models({Json::parse(R"({"name":"m","_peer_count":-4})")})},
        {"b", models({Json::parse(R"({"name":"m","_peer_count":2})")})}},
       "b"},
      {"text counts as 1",
       {{"a", models({Json::parse(R"({"name":"m","_peer_count":"9"})")})},
        {"b", models({Json::parse(R"({"name":"m","_peer_count":2})")})}},
       "b"},
      {"other names only", {{"a", models({Json::parse(R"({"name":"M","_peer_count":9})")})}}, std::nullopt},
      {"no lists", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_swarm_for_model(c.lists, "m"), c.expected) << c.name;
}

// Builds a manager's dependencies around one core and keeps hold of what a test steers or checks:
// the shared configuration, the model lists used for routing and the ids of stopped swarms. The
// manager's callbacks capture the fixture, so a manager must be stopped before the fixture goes.
class SwarmManagerTest : public SwarmCores {
 protected:
  SwarmManagerDeps deps_for(const Core& core, std::vector<SwarmMembership> swarms) {
    auto config = std::make_shared<SharedClientConfig>();
    config->update([&](ClientConfig& current) { current.swarms = std::move(swarms); });
    // Kept so that a test can change the memberships under a running manager. A second call
    // replaces it, so config_ belongs to the manager whose dependencies were made last.
    config_ = config;
    return SwarmManagerDeps{
        .nodes = core.context,
        .config = config,
        .env_bootnodes = {},
        .swarm_models = [this] { return swarm_models_; },
        .is_peer_blocked = [](std::string peer) -> asio::awaitable<Result<bool>> {
          // Two peer ids have a set meaning here: "store-down" makes the block check itself fail,
          // and "blocked-peer" is the one peer that counts as blocked.
          if (peer == "store-down") co_return fail("store unavailable");
          co_return peer == "blocked-peer";
        },
        .swarm_stopped = [this](const std::string& swarm_id) { stopped_.push_back(swarm_id); }};
  }

  // The items a reply brings, until it ends.
  static asio::awaitable<std::vector<ProxyReplyItem>> collect(ProxyReplyReceiver& receiver) {
    std::vector<ProxyReplyItem> items;
    for (;;) {
      // Each item gets its own 20 seconds. Any outcome but an item ends the loop, so a reply that
      // stalls shows up as a list that is too short and not as a test that hangs.
      auto got = co_await receiver.receive(std::chrono::seconds(20));
      if (got.outcome != ProxyReplyWait::Outcome::item) break;
      items.push_back(got.item);
    }
    co_return items;
  }

  // The items a routed command's reply brings.
  static asio::awaitable<std::vector<ProxyReplyItem>> route(SwarmManager& manager, ProxyCommand command) {
    // A fresh channel for each command: the sender travels with the command, while the receiver
    // stays here for collect.
    auto pair = make_proxy_reply_channel(co_await asio::this_coro::executor);
    command.reply = std::move(pair.sender);
    // The reply is read only after routing has returned, so this helper suits replies that fit in
    // the channel without a reader.
    co_await manager.route_proxy_command(std::move(command));
    co_return co_await collect(pair.receiver);
  }

  std::shared_ptr<SharedClientConfig> config_;
  // Read through a callback each time the manager asks, so a test may set it before or after
  // deps_for.
  ModelLists swarm_models_;
  // Swarm ids in the order in which the manager reported them stopped.
  std::vector<std::string> stopped_;
};

// Leaves the reply empty: whoever sends the command must put in a sender first, as route does. A
// swarm or peer that is not given stays unset, which leaves the choice of swarm to the model
// lists.
ProxyCommand command_for(std::string model, std::optional<std::string> swarm_id = std::nullopt,
                         std::optional<std::string> peer_id = std::nullopt) {
  std::optional<ClientPeerId> named;
  if (peer_id) named.emplace(std::move(*peer_id));
  std::optional<SwarmId> swarm;
  if (swarm_id) swarm.emplace(std::move(*swarm_id));
  return ProxyCommand{.model = std::move(model),
                      .path = "/v1/chat/completions",
                      .peer_id = std::move(named),
                      .cluster_id = std::nullopt,
                      .swarm_id = std::move(swarm),
                      .body = Json::object(),
                      .reply = {}};
}

TEST_F(SwarmManagerTest, RouteErrorTextsAndForwardingToANode) {
  auto core = make_core("peer-a");
  // This swarm offers the model but is not among the memberships below. A command for "m" that
  // names no swarm is therefore matched to s-listed by its model and then refused because no node
  // runs for it.
  swarm_models_ = {{"s-listed", models({Json::parse(R"({"name":"m","_peer_count":2})")})}};
  std::vector<std::pair<ProxyCommand, std::string>> cases;
  cases.emplace_back(command_for("m", "s-none"), "Not connected to swarm s-none");
  cases.emplace_back(command_for("m"), "Not connected to swarm s-listed");
  cases.emplace_back(command_for("other"), "No swarm advertises model other");
  // Swarm s1 does have a node, so this text shows that the block check comes before the command is
  // handed to it.
  cases.emplace_back(command_for("m", "s1", "blocked-peer"), "Peer blocked-peer is blocked");
  // A store that cannot answer lets the command through.
  cases.emplace_back(command_for("m", "s-none", "store-down"), "Not connected to swarm s-none");
  // A node without a proxy consumer answers for itself.
  cases.emplace_back(command_for("m", "s1"), "No swarm peers for model m");
  auto deps = deps_for(core, {swarm("s1", "token-1")});
  runtime_.block_on([&]() -> asio::awaitable<void> {
    // Made inside the coroutine so that the manager gets the executor on which its methods are
    // then awaited.
    SwarmManager manager(deps, co_await asio::this_coro::executor);
    co_await manager.start_up();
    // The loop moves each command out of its pair, so the table serves for one pass only.
    for (auto& [command, expected] : cases) {
      auto items = co_await route(manager, std::move(command));
      EXPECT_EQ(items, one_error(expected)) << expected;
    }
    // Must come before the coroutine ends, because the manager is a local of it and its nodes are
    // still running.
    co_await manager.stop_all(kStopBound);
  }());
}

// Polls `done` on the caller's executor (a manager's state stays on it) until it holds, at most 20 s.
asio::awaitable<bool> wait_until(std::function<bool()> done) {
  // Waits on a timer and not with eventually(), whose sleep would block the thread that the
  // coroutine runs on and hold up the manager's own work there.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !done(); ++i) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Asks once more, so a condition that came true during the last pause still counts.
  co_return done();
}

// Core a runs one node throughout, and each row starts a new core b under a manager with another
// source of bootnodes. A row checks two things: whether the two cores meet, and whether the lobby
// was asked for bootnodes at all.
TEST_F(SwarmManagerTest, BootnodesFromTheMembershipTheEnvironmentOrTheLobby) {
  auto a = make_core("peer-a");
  start_node(a, "s1", "token-1");
  const std::string announced = announce_of(a, "s1");
  const std::string bootnode = announced.substr(0, announced.find("/p2p/"));
  // The lobby's presence list stays empty: only the bootnodes bring the cores together.
  lobby_->set_override("/api/public/p2p/swarm/peers", FakeLobby::Override::reply(200, R"({"peers":[]})"));
  struct Case {
    std::string name;
    std::vector<std::string> membership;
    std::vector<std::string> env;
    std::optional<std::vector<std::string>> lobby;  // none: the lobby's route fails
    bool asks_lobby;
    bool connects;
  };
  // The first two rows have a lobby that would answer with an empty list, yet it must not be
  // asked, since the membership or the environment already names a bootnode. In the last two rows
  // both are empty, so the lobby is asked; in the final one its answer is an error and b stays
  // alone.
  const std::vector<Case> cases = {
      {"membership", {bootnode}, {"/ip4/127.0.0.1/tcp/9"}, std::vector<std::string>{}, false, true},
      {"environment", {}, {bootnode}, std::vector<std::string>{}, false, true},
      {"lobby", {}, {}, std::vector<std::string>{bootnode}, true, true},
      {"none", {}, {}, std::nullopt, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.lobby) {
      // An override would hide the list set on the next line, so it is cleared first; the rows
      // then do not depend on their order.
      lobby_->clear_override("/api/public/p2p/bootnodes");
      lobby_->set_bootnodes(*c.lobby);
    } else {
      lobby_->set_override("/api/public/p2p/bootnodes", FakeLobby::Override::reply(500, "down"));
    }
    // The lobby's record of requests grows over all rows, so a row is judged by what it adds to
    // this count.
    const auto asked_before = lobby_->requests("/api/public/p2p/bootnodes").size();
    // A new id, store and set of views for each row (peer-b0, peer-b1 and so on), so that a node
    // of an earlier row cannot satisfy this one.
    auto b = make_core("peer-b" + std::to_string(n++));
    auto membership = swarm("s1", "token-1");
    membership.bootnodes = c.membership;
    auto deps = deps_for(b, {membership});
    deps.env_bootnodes = c.env;
    const bool connected = runtime_.block_on([&]() -> asio::awaitable<bool> {
      SwarmManager manager(deps, co_await asio::this_coro::executor);
      co_await manager.start_up();
      const bool up = co_await wait_until([&] { return b.links->connected("s1"); });
      EXPECT_TRUE(up) << c.name;
      // Asked from a's side: a's node must list the libp2p id of the node this row started. While
      // b has no view yet the answer is simply no.
      const auto met = [&] {
        auto view = b.view("s1");
        return view && sees(a, "s1", view->local_peer_id);
      };
      bool result = false;
      if (c.connects) {
        result = co_await wait_until(met);
      } else {
        // Without bootnodes: several presence rounds go by and nobody connects.
        const auto rounds = lobby_->requests("/api/public/p2p/swarm/peers").size();
        co_await wait_until(
            [&] { return lobby_->requests("/api/public/p2p/swarm/peers").size() >= rounds + 6; });
        // Sampled once, after the rounds have passed: that nobody connected can only be checked
        // when there has been time to do so.
        result = met();
      }
      // Ends b's node before the next row starts, so that a is not left connected to it.
      co_await manager.stop_all(kStopBound);
      co_return result;
    }());
    EXPECT_EQ(connected, c.connects) << c.name;
    EXPECT_EQ(lobby_->requests("/api/public/p2p/bootnodes").size() > asked_before, c.asks_lobby) << c.name;
  }
}

TEST_F(SwarmManagerTest, TheLoopTakesCommandsAndResyncsAndEndsItsNodesWhenStopped) {
  auto core = make_core("peer-a");
  auto deps = deps_for(core, {swarm("s1", "token-1")});
  const auto executor = runtime_.executor();
  auto commands = make_proxy_command_channel(executor);
  auto starts = std::make_shared<ModelStartChannel>(executor, kModelStartActionCapacity);
  auto resync = make_resync_channel(executor);
  // Here the manager runs as a task of its own, and the test reaches it only through its channels
  // and the shared configuration. It is not in tasks_, so TearDown does not stop it and the test
  // has to do so at its end.
  auto manager = platform::tasks::spawn_stoppable(executor, "test swarm manager",
                                                  run_swarm_manager(deps, commands, starts, resync));
  // The node must be up first: the later wait for its view to vanish would otherwise pass before
  // there was a view.
  ASSERT_TRUE(eventually([&] { return core.links->connected("s1"); }));
  auto command = command_for("m", "s9");
  const auto items = runtime_.block_on([&]() -> asio::awaitable<std::vector<ProxyReplyItem>> {
    auto pair = make_proxy_reply_channel(co_await asio::this_coro::executor);
    command.reply = std::move(pair.sender);
    co_await commands->async_send(boost::system::error_code(), std::move(command), asio::use_awaitable);
    co_return co_await collect(pair.receiver);
  }());
  EXPECT_EQ(items, one_error("Not connected to swarm s9"));

  // The configuration is changed before the resync is sent, since the resync carries no
  // memberships itself and only tells the manager to look again. The same order holds for the
  // reconnect below.
  config_->update([](ClientConfig& config) { config.swarms[0].connected = false; });
  notify_managers(ManagerResync{.cluster = nullptr, .swarm = resync});
  EXPECT_TRUE(eventually([&] { return !core.links->view("s1").has_value(); }));
  config_->update([](ClientConfig& config) { config.swarms[0].connected = true; });
  notify_managers(ManagerResync{.cluster = nullptr, .swarm = resync});
  ASSERT_TRUE(eventually([&] { return core.links->connected("s1"); }));
  // The result is checked: the loop has to end within the five seconds.
  EXPECT_TRUE(runtime_.block_on(manager.stop(std::chrono::seconds(5))));
}

TEST_F(SwarmManagerTest, ABlockReachesEveryNodeAndAReportNone) {
  auto core = make_core("peer-a");
  auto deps = deps_for(core, {swarm("s1", "token-1"), swarm("s2", "token-2")});
  const auto executor = runtime_.executor();
  auto moderation = std::make_shared<PeerModerationChannel>(executor, 32);
  auto manager =
      platform::tasks::spawn_stoppable(executor, "test swarm manager",
                                       run_swarm_manager(deps, make_proxy_command_channel(executor), nullptr,
                                                         make_resync_channel(executor), moderation));
  // One peer with a connection to each of the two nodes (which share the core's identity).
  const auto key = platform::libp2p::Keypair::generate();
  const std::string label = key.peer_id().to_string();
  auto client = bare_node(executor, key);
  std::vector<platform::libp2p::Multiaddr> nodes;
  for (const std::string swarm_id : {"s1", "s2"})
    nodes.push_back(*platform::libp2p::Multiaddr::parse(announce_of(core, swarm_id)));
  // Both nodes use the core's one identity, so the id taken from the first address is good for the
  // second as well.
  const auto a_peer = *nodes[0].peer_id();
  runtime_.block_on([&]() -> asio::awaitable<void> {
    for (const auto& address : nodes) {
      EXPECT_TRUE(client->dial(address));
      EXPECT_TRUE(co_await ping_round_trip(client, a_peer));
    }
  }());
  // A ping is addressed by peer id, which the two nodes share, so its answer does not tell which
  // of them replied. Only the two views together show that there is a connection to each.
  ASSERT_TRUE(eventually([&] { return sees(core, "s1", label) && sees(core, "s2", label); }));
  const auto send = [&](PeerModerationAction::Kind kind) {
    EXPECT_TRUE(moderation->try_send(boost::system::error_code(),
                                     PeerModerationAction{.kind = kind, .peer_id = label, .reason = "spam"}));
  };
  // The report goes first, because after the disconnect there would be no connections left that it
  // could be seen to spare.
  send(PeerModerationAction::Kind::report);
  runtime_.block_on(
      [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await ping_round_trip(client, a_peer)); }());
  EXPECT_TRUE(sees(core, "s1", label) && sees(core, "s2", label));
  send(PeerModerationAction::Kind::disconnect);
  EXPECT_TRUE(eventually([&] { return !sees(core, "s1", label) && !sees(core, "s2", label); }));
  // Checked from the client's side too: a node's view could drop the peer while the connection
  // itself stayed open.
  EXPECT_TRUE(eventually([&] { return !connected_to(client, a_peer); }));
  // Goes through block_on because calls on a node belong on its executor.
  runtime_.block_on([&]() -> asio::awaitable<void> {
    client->shutdown();
    co_return;
  }());
  EXPECT_TRUE(runtime_.block_on(manager.stop(std::chrono::seconds(5))));
}

// A model start action carries no reply channel in this test, so a refusal is observed through the
// text the manager writes to stderr.
TEST_F(SwarmManagerTest, ModelStartActionRouteErrorTexts) {
  auto core = make_core("peer-a");
  const auto err_file = dir_.path() / "err.txt";
  auto deps = deps_for(core, {swarm("s1", "token-1")});
  // The first action keeps its swarm id unset, and the second names s9, for which no node runs.
  // Each reaches a different refusal.
  std::vector<ModelStartAction> actions(2);
  actions[0].req_id = "r1";
  actions[1].req_id = "r2";
  actions[1].swarm_id = "s9";
  runtime_.block_on([&]() -> asio::awaitable<void> {
    SwarmManager manager(deps, co_await asio::this_coro::executor);
    co_await manager.start_up();
    // With STDERR_FILENO the helper catches stderr. It lasts until the coroutine ends, which is
    // why the file is read only after block_on.
    StdoutToFile err(err_file, STDERR_FILENO);
    for (auto& action : actions) co_await manager.route_model_start_action(std::move(action));
    co_await manager.stop_all(kStopBound);
  }());
  const std::string logged = read_file(err_file);
  EXPECT_NE(logged.find("Model start action missing swarm_id"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Not connected to swarm s9 for model start"), std::string::npos) << logged;
}

TEST_F(SwarmManagerTest, EndedNodeIsReapedAndRestartedAtTheTick) {
  auto core = make_core("peer-bad");
  // Three bytes are no valid key. They are stored before the manager starts, so the node meets
  // them when it first loads its key.
  ASSERT_TRUE(libp2p_key_record_put(core.db, "peer-bad", Bytes{1, 2, 3}));
  const auto err_file = dir_.path() / "err.txt";
  auto deps = deps_for(core, {swarm("s1", "token-1")});
  runtime_.block_on([&]() -> asio::awaitable<void> {
    SwarmManager manager(deps, co_await asio::this_coro::executor);
    // Set up before start_up, unlike in the test above, because the node may fail and write its
    // reason as soon as it runs.
    StdoutToFile err(err_file, STDERR_FILENO);
    co_await manager.start_up();
    // Holds even though the node is bound to fail: an ended node keeps its entry until it is
    // reaped.
    EXPECT_TRUE(manager.has_node("s1"));
    // The node cannot read its key: its task ends with the reason, and the tick starts it again.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    bool reaped = false;
    // At most 500 pauses of 20 ms, about 10 seconds. The loop ends at the first reap that reports
    // an ended task, so a node that fails late is still caught.
    for (int i = 0; i < 500 && !reaped; ++i) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
      reaped = manager.reap_ended_swarm_tasks();
    }
    EXPECT_TRUE(reaped);
    EXPECT_FALSE(manager.has_node("s1"));
    // The membership still wants s1, so the tick starts a node again. The stored key is as bad as
    // before, but the new entry stands until another reap.
    co_await manager.tick();
    EXPECT_TRUE(manager.has_node("s1"));
    co_await manager.stop_all(kStopBound);
  }());
  const std::string logged = read_file(err_file);
  EXPECT_NE(logged.find("P2pManager error (swarm s1): invalid stored libp2p key: "), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("⚠️ P2P task ended for swarm s1; will reconnect"), std::string::npos) << logged;
}

// A resync (the peer paused or resumed, its servers' health changed) makes a
// node that stays announce at once, not at its next catalogue tick.
TEST_F(SwarmManagerTest, AResyncMakesTheNodesThatStayAnnounceAtOnce) {
  auto settings = fast_local_settings();
  // With an hour between catalogue ticks, a change seen within the 10-second waits below cannot
  // have come from a periodic announcement.
  settings.catalog_period = std::chrono::hours(1);
  auto core = make_core("peer-a", settings);
  // Both flags are atomic and shared because the callbacks use them on the runtime's threads while
  // the test's thread sets one and polls the other.
  auto offered = std::make_shared<std::atomic<bool>>(false);
  auto listed = std::make_shared<std::atomic<bool>>(false);
  core.context->catalog.advertised = [offered] {
    LocalAdvertisement advertised;
    if (offered->load()) advertised.models.push_back(Json{{"name", "m"}, {"_status", {{"loaded", true}}}});
    return advertised;
  };
  // Remembers only whether the latest list had models in it. The swarm id can be ignored, as there
  // is a single swarm.
  core.context->catalog.swarm_models = [listed](const std::string&, ModelList models) {
    listed->store(!models.empty());
  };
  auto deps = deps_for(core, {swarm("s1", "token-1")});
  const auto executor = runtime_.executor();
  auto resync = make_resync_channel(executor);
  auto manager = platform::tasks::spawn_stoppable(
      executor, "test swarm manager",
      run_swarm_manager(deps, make_proxy_command_channel(executor),
                        std::make_shared<ModelStartChannel>(executor, kModelStartActionCapacity), resync));
  ASSERT_TRUE(eventually([&] { return core.links->connected("s1"); }));
  // Set before the resync goes out: an announcement made earlier would still read the old value,
  // and the next periodic one is an hour away.
  offered->store(true);
  notify_managers(ManagerResync{.cluster = nullptr, .swarm = resync});
  EXPECT_TRUE(eventually([&] { return listed->load(); }, std::chrono::seconds(10)));
  // The way back: withdrawing the model must reach the list just as quickly, which shows that an
  // empty advertisement is announced as well.
  offered->store(false);
  notify_managers(ManagerResync{.cluster = nullptr, .swarm = resync});
  EXPECT_TRUE(eventually([&] { return !listed->load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(runtime_.block_on(manager.stop(std::chrono::seconds(5))));
}

TEST_F(SwarmManagerTest, ASwarmLeftIsStoppedAtTheResyncNotAtTheTick) {
  auto core = make_core("peer-a");
  auto offers = std::make_shared<OfferBoard>();
  core.context->offers = offers;
  // One offer for each swarm, alike but for the network, so that what remains afterwards shows
  // whether only the stopped swarm's offer was removed.
  for (const char* id : {"s1", "s2"}) {
    offers->put(IncomingModelOffer{"r", "m", NetworkRef::swarm(id), "peer-x", 4096, std::nullopt,
                                   std::nullopt, offers->now()});
  }
  auto deps = deps_for(core, {swarm("s1", "token-1"), swarm("s2", "token-2")});
  runtime_.block_on([&]() -> asio::awaitable<void> {
    SwarmManager manager(deps, co_await asio::this_coro::executor);
    co_await manager.start_up();
    // Records put in by hand, one for each swarm. The one of s1 is the control: stopping s2 must
    // leave it in place.
    core.connections->with([](ConnectionTable& table) {
      table["x@swarm:s2"] = ConnectionRecord{
          .cluster_id = std::nullopt, .swarm_id = "s2", .direction = ConnectionDirection::inbound};
      table["x@swarm:s1"] = ConnectionRecord{
          .cluster_id = std::nullopt, .swarm_id = "s1", .direction = ConnectionDirection::inbound};
    });
    // Index 1 is s2, by the order of the memberships given to deps_for.
    config_->update([](ClientConfig& config) { config.swarms[1].connected = false; });
    // A tick alone does not act on the lost membership, so the node of s2 is still there; the
    // reconcile that follows is what stops it.
    co_await manager.tick();
    EXPECT_TRUE(manager.has_node("s2"));
    co_await manager.reconcile();
    EXPECT_FALSE(manager.has_node("s2"));
    EXPECT_TRUE(manager.has_node("s1"));
    EXPECT_EQ(stopped_.size(), 1u);
    // The checks do not end the test when they fail, so the element is read only if there is one.
    EXPECT_EQ(stopped_.empty() ? "" : stopped_[0], "s2");
    EXPECT_FALSE(core.record("x@swarm:s2").has_value());
    EXPECT_TRUE(core.record("x@swarm:s1").has_value());
    // The stopped swarm's offers went with it.
    const auto left = offers->snapshot().model_offers;
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.empty() || left[0].network == NetworkRef::swarm("s1"));
    // Once stopped, s2 is refused with the same text as a swarm that never had a node.
    auto items = co_await route(manager, command_for("m", "s2"));
    EXPECT_EQ(items, one_error("Not connected to swarm s2"));
    co_await manager.stop_all(kStopBound);
  }());
}

}  // namespace
}  // namespace zurera::test
