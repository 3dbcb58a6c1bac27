// The main run's pieces that decide without a network: start-up settings,
// the dropping of a refused identity, the manager starters and their
// slots, the network-control messages and the command channels' sends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/client_config_file.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer_core/console_log.hpp"
#include "peer_core/container_bootstrap.hpp"
#include "peer_core/lobby_startup.hpp"
#include "peer_core/network_control.hpp"
#include "peer_core/peer_core_run.hpp"
#include "peer_core/startup_settings.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using test::ScopedEnv;

// The rows fix the order: the variable, then the first argument after the program name, then
// 11345. With "8080x" and "9000" the port is 9000 and "8080x" is reported. The argument is judged
// even when the variable wins: "9100" with "bad" gives 9100 and still reports "bad". A leading
// plus sign and port 0 are accepted, a leading space is not.
TEST(StartupSettings, EachSettingFallsThroughItsSources) {
  // A ZURERA_PROXY_PORT or a PORT argument that is no port is kept to be
  // named in a warning, and the next source is used.
  const struct {
    // std::nullopt stands for a variable that is not set, which reports nothing as ignored.
    std::optional<std::string> env_port;
    std::vector<std::string> args;
    std::uint16_t port;
    std::string_view source;
    std::optional<std::string> ignored;
    // The default lets rows without a refused argument leave this out. An empty argument is
    // different from a missing one: it is reported as "".
    std::optional<std::string> ignored_argument = std::nullopt;
  } cases[] = {
      {"8080x", {"p", "9000"}, 9000, "the PORT argument", "8080x"},
      {" 8080", {"p", "9000"}, 9000, "the PORT argument", " 8080"},
      {"-1", {"p"}, 11345, "the default", "-1"},
      {"70000", {"p"}, 11345, "the default", "70000"},
      {"abc", {"p"}, 11345, "the default", "abc"},
      {"+8080", {"p", "9000"}, 8080, "ZURERA_PROXY_PORT", std::nullopt},
      {std::nullopt, {"p"}, 11345, "the default", std::nullopt},
      {"0", {"p"}, 0, "ZURERA_PROXY_PORT", std::nullopt},
      {std::nullopt, {"p", "bad"}, 11345, "the default", std::nullopt, "bad"},
      {"9100", {"p", "bad"}, 9100, "ZURERA_PROXY_PORT", std::nullopt, "bad"},
      {"x", {"p", "70000"}, 11345, "the default", "x", "70000"},
      {"9100", {"p", ""}, 9100, "ZURERA_PROXY_PORT", std::nullopt, ""},
  };
  // Both host variables are cleared first, so that values from the shell running the test cannot
  // change the defaults checked after the loop.
  ScopedEnv lobby("ZURERA_LOBBY_HOST", std::nullopt);
  ScopedEnv ollama("ZURERA_OLLAMA_HOST", std::nullopt);
  for (const auto& c : cases) {
    ScopedEnv port("ZURERA_PROXY_PORT", c.env_port);
    const auto settings = resolve_startup_settings(c.args);
    const std::string label = c.env_port.value_or("(unset)") + " / " + (c.args.size() > 1 ? c.args[1] : "-");
    EXPECT_EQ(settings.port, c.port) << label;
    EXPECT_EQ(settings.port_source, c.source) << label;
    EXPECT_EQ(settings.ignored_port_text, c.ignored) << label;
    EXPECT_EQ(settings.ignored_port_argument, c.ignored_argument) << label;
  }
  const auto defaults = resolve_startup_settings({"p"});
  EXPECT_EQ(defaults.lobby_address, "127.0.0.1:8080");
  EXPECT_EQ(defaults.ollama_host, std::nullopt);
  EXPECT_EQ(resolve_startup_settings({"p", "1", "lobby:1", "ollama:2"}).ollama_host, "ollama:2");
  // A variable set to the empty string still counts as set: the lobby address becomes "" and the
  // argument "lobby:1" is not used.
  ScopedEnv empty_lobby("ZURERA_LOBBY_HOST", "");
  EXPECT_EQ(resolve_startup_settings({"p", "1", "lobby:1"}).lobby_address, "");
}

TEST(StartupSettings, LogLevelNames) {
  using spdlog::level::level_enum;
  // Names match whatever their case, and "Warning" and "err" are accepted spellings. Surrounding
  // space is not trimmed, so " debug" gives no level, as do an unknown name and an empty one.
  const struct {
    std::string_view text;
    std::optional<level_enum> level;
  } cases[] = {
      {"debug", level_enum::debug}, {"TRACE", level_enum::trace}, {"Warning", level_enum::warn},
      {"err", level_enum::err},     {"off", level_enum::off},     {"info", level_enum::info},
      {"verbose", std::nullopt},    {"", std::nullopt},           {" debug", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
}

TEST(StartupSettings, ContainerBootstrapTrigger) {
  // A blank cluster name is not the same as an unset one. With the cluster unset, the room "lab"
  // triggers the bootstrap; with the cluster set to two spaces, the same room does not. A group
  // that is set triggers it in both rows that have one, even when it is empty.
  const struct {
    std::optional<std::string> cluster, room, group;
    bool triggered;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"lab", std::nullopt, std::nullopt, true},
      {"  ", "lab", std::nullopt, false},
      {"  ", "lab", "g", true},
      {std::nullopt, "lab", std::nullopt, true},
      {std::nullopt, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    ScopedEnv cluster("ZURERA_CLUSTER_NAME", c.cluster);
    ScopedEnv room("ZURERA_ROOM_NAME", c.room);
    ScopedEnv group("ZURERA_ROOM_GROUP", c.group);
    EXPECT_EQ(container_bootstrap_triggered(), c.triggered);
  }
  // The two variables stay set together from here on: the room one holding "true" does not force
  // the bootstrap, and adding the cluster one holding "1" does.
  ScopedEnv force("ZURERA_FORCE_DOCKER_ROOM", "true");
  EXPECT_FALSE(container_bootstrap_forced());
  ScopedEnv force_cluster("ZURERA_FORCE_DOCKER_CLUSTER", "1");
  EXPECT_TRUE(container_bootstrap_forced());
}

// The smallest configuration that counts as set up. The manager tests also rely on what it leaves
// at its default: the mode, which starts the cluster manager alone, and the empty server list,
// which keeps the registry sync and the sampler from running.
ClientConfig set_up_config() {
  ClientConfig config;
  config.peer_id = "0b1e5c9e-44a4-4e0e-9a59-7d0b8f6f7f11";
  config.service_id = "5b0f1a43-3a4e-4c34-9d5e-2b8f4a8f0c22";
  config.setup_complete = true;
  config.clusters.push_back(ClusterMembership{});
  config.clusters.back().cluster_id = "c1";
  return config;
}

// The lobby does not know the peer: the file before is kept beside it, the
// identity, the cluster memberships and the set-up flag go, the swarm
// memberships stay, and the line names all of it. A record that another
// registration changed meanwhile is left alone.
TEST(IdentityRefresh, AnUnknownPeerKeepsItsOldFileAndItsSwarms) {
  test::TempDir dir;
  const auto path = dir.path() / "client_config.json";
  // This must come before the first save, because saving and loading take no path and find the
  // file through this variable.
  ScopedEnv config_path("ZURERA_CONFIG_PATH", path.string());
  ClientConfig stored = set_up_config();
  stored.service_name = "lab";
  stored.clusters.back().name = "europe";
  SwarmMembership swarm;
  swarm.swarm_id = "s-1";
  swarm.p2p_token = "token-1";
  stored.swarms.push_back(swarm);
  ASSERT_TRUE(save_client_config(stored));
  // The raw text is kept, not the parsed configuration, so the later comparisons show that the
  // file or its copy is unchanged to the byte.
  const std::string before = test::read_file(path);

  // The refused id no longer matches the one in memory. The result has two layers: the outer one
  // tells success from an error, the inner one is empty when nothing was dropped. Here the call
  // succeeds with an empty inner value and the file stays as it was.
  SharedClientConfig moved_on(stored);
  moved_on.update([](ClientConfig& config) { config.peer_id = "11111111-2222-4333-8444-555555555555"; });
  auto untouched = drop_refused_identity(moved_on, *stored.peer_id);
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_FALSE(*untouched);
  EXPECT_EQ(test::read_file(path), before);

  SharedClientConfig shared(stored);
  auto dropped = drop_refused_identity(shared, *stored.peer_id);
  ASSERT_TRUE(dropped) << dropped.error();
  ASSERT_TRUE(*dropped);
  EXPECT_EQ(test::read_file((*dropped)->kept_copy), before);
  // Reading the file back shows that memory and disk agree after the drop; a change made in memory
  // alone would bring the refused identity back at the next start.
  const ClientConfig saved = load_client_config();
  EXPECT_EQ(saved, shared.snapshot());
  EXPECT_FALSE(saved.peer_id);
  EXPECT_FALSE(saved.service_id);
  EXPECT_FALSE(saved.setup_complete);
  EXPECT_TRUE(saved.clusters.empty());
  EXPECT_EQ(saved.swarms, stored.swarms);
  EXPECT_EQ(
      dropped_identity_line(**dropped, "Peer registration failed (404 Not Found): gone"),
      "⚠️ Lobby peer identity rejected: Peer registration failed (404 Not Found): gone — dropped peer "
      "id " +
          *stored.peer_id + ", service " + *stored.service_id +
          " (lab), 1 cluster membership (europe) and the completed setup; kept 1 swarm membership (s-1); "
          "the previous file is kept as " +
          (*dropped)->kept_copy + " (to undo this, stop the peer and copy it back to " + path.string() + ")");

  // An identity that no file held yet: nothing to copy, the line says so.
  std::filesystem::remove(path);
  // The identity is still in this object though the file is gone, so the drop goes ahead. An empty
  // kept_copy is the sign that no copy exists, and the line then ends differently.
  SharedClientConfig unsaved(stored);
  auto without_file = drop_refused_identity(unsaved, *stored.peer_id);
  ASSERT_TRUE(without_file) << without_file.error();
  ASSERT_TRUE(*without_file);
  EXPECT_EQ((*without_file)->kept_copy, "");
  EXPECT_TRUE(dropped_identity_line(**without_file, "gone").ends_with("; there was no file to keep"));
  EXPECT_FALSE(load_client_config().peer_id);
}

// A state with the given configuration and both managers' slots filled.
struct ServicesFixture {
  explicit ServicesFixture(ClientConfig config) {
    auto ex = rt.executor();
    auto db = open_tx_db_at((dir.path() / "tx.db").string());
    EXPECT_TRUE(db);
    auto shared = std::make_shared<SharedClientConfig>(std::move(config));
    channel = std::make_shared<NetworkControlChannel>(ex, kNetworkControlCapacity);
    services.executor = ex;
    services.cluster_slots = std::make_shared<ManagerSlots>();
    services.swarm_slots = std::make_shared<ManagerSlots>();
    // Both slots get their two receivers here. A starter takes them out of the slot, so the tests
    // read a filled receiver as "not started yet" and an empty one as "handed to the manager".
    for (auto* slots : {services.cluster_slots.get(), services.swarm_slots.get()}) {
      slots->resync.receiver = make_resync_channel(ex);
      slots->moderation.receiver = std::make_shared<PeerModerationChannel>(ex, kPeerModerationCapacity);
    }
    // The state gets the same resync channels as the slots, so what is sent through the state
    // reaches the manager that took the receiver. The setup flag starts false, although the
    // configuration may say true, so that a test can see the start message set it.
    services.state = build_app_state(AppStateParts{.peer_state = std::make_shared<PeerState>(),
                                                   .config = shared,
                                                   .lobby_host = "127.0.0.1:8080",
                                                   .port = 0,
                                                   .bind_address = "127.0.0.1",
                                                   .network_control = channel,
                                                   .cluster_resync = services.cluster_slots->resync.receiver,
                                                   .swarm_resync = services.swarm_slots->resync.receiver,
                                                   .setup_complete = false,
                                                   .tx_db = *db,
                                                   .request_rates = std::make_shared<RequestRateTracker>(),
                                                   .connections = std::make_shared<SharedConnectionTable>(),
                                                   .peer_moderation = nullptr},
                                     ClientConfig{});
    // Stands in for a manager: it counts the run, checks that both inputs arrived and ends. The
    // inner lambda is itself the coroutine, so its captures live in the function object stored in
    // services, which has to outlive the run. The captured this also means the fixture must stay
    // where it was built.
    const auto body = [this](ManagerKind kind) {
      return [this, kind](ManagerInputs inputs) -> asio::awaitable<void> {
        ++(kind == ManagerKind::cluster ? cluster_runs : swarm_runs);
        EXPECT_TRUE(inputs.resync);
        EXPECT_TRUE(inputs.moderation);
        co_return;
      };
    };
    services.run_cluster_manager = body(ManagerKind::cluster);
    services.run_swarm_manager = body(ManagerKind::swarm);
    services.spawn_tx_db_lobby_sync = [this] { ++tx_syncs; };
    services.spawn_gpu_history_sampler = [this] { ++samplers; };
    services.sync_llm_registry = [this](const ClientConfig&) -> asio::awaitable<void> {
      ++registry_syncs;
      co_return;
    };
  }

  // Blocks the test thread until the handler has finished, so its effects can be checked on the
  // next line. An exception from the handler is rethrown here and fails the test.
  void handle(NetworkControlMessage message) {
    asio::co_spawn(rt.executor(), handle_network_control(services, message), asio::use_future).get();
  }

  void set_mode(NetworkScope mode) {
    services.state->config->update([mode](ClientConfig& config) { config.p2p_mode = mode; });
  }

  // Members are destroyed in reverse order: the directory comes first so that it outlives the
  // services, whose database file lies in it.
  test::TempDir dir;
  // Declared before the channel and the services, which are built on its executor and so have to
  // go before it does.
  platform::runtime::Runtime rt{2};
  std::shared_ptr<NetworkControlChannel> channel;
  PeerServices services;
  // Atomic because the coroutines count on the runtime's threads while the test reads from its
  // own.
  std::atomic<int> cluster_runs{0}, swarm_runs{0}, tx_syncs{0}, samplers{0}, registry_syncs{0};
};

TEST(ManagerStarters, ModeDecidesWhichManagerStartsAndEachStartsOnce) {
  ServicesFixture f(set_up_config());
  f.handle(NetworkControlMessage::start);
  EXPECT_TRUE(f.services.state->setup_complete->load());
  EXPECT_TRUE(f.services.cluster_slots->task.handle);
  EXPECT_FALSE(f.services.cluster_slots->resync.receiver);
  EXPECT_FALSE(f.services.swarm_slots->task.handle);
  EXPECT_TRUE(f.services.swarm_slots->resync.receiver);  // mode "cluster": the swarm's inputs wait
  EXPECT_EQ(f.tx_syncs, 1);
  EXPECT_EQ(f.registry_syncs, 0);  // no attached LLM server
  EXPECT_EQ(f.samplers, 0);

  f.set_mode(NetworkScope::both);
  // The mode now allows the swarm manager, and its receivers, left in the slot by the first start,
  // are taken at this point.
  f.handle(NetworkControlMessage::start_swarm_manager);
  EXPECT_TRUE(f.services.swarm_slots->task.handle);
  EXPECT_FALSE(f.services.swarm_slots->moderation.receiver);

  // The supervisor emptied the cluster slot; the running manager kept its inputs.
  f.services.cluster_slots->task.handle.reset();
  // The handle is empty, so it cannot be what prevents a second manager. The receivers are gone
  // from the slot, and without them nothing starts: the handle stays empty.
  f.handle(NetworkControlMessage::start);
  EXPECT_FALSE(f.services.cluster_slots->task.handle);
  f.services.cluster_slots->task.handle.reset();

  f.handle(NetworkControlMessage::stop);
  EXPECT_FALSE(f.services.state->setup_complete->load());
}

TEST(ManagerStarters, NoIdentityOrAMissingReceiverStartsNothing) {
  ClientConfig no_id = set_up_config();
  // An id that is present but empty counts as no identity, just like a missing one.
  no_id.peer_id = "";
  ServicesFixture f(no_id);
  f.handle(NetworkControlMessage::start);
  EXPECT_FALSE(f.services.cluster_slots->task.handle);
  EXPECT_TRUE(f.services.cluster_slots->resync.receiver);

  ServicesFixture g(set_up_config());
  g.services.cluster_slots->moderation.receiver.reset();
  // Kept to compare the pointer afterwards: the slot has to hold the very same channel, since the
  // state sends on that one and a new channel would never hear from it.
  const auto resync = g.services.cluster_slots->resync.receiver;
  // Called directly, not through a message, with one of the two inputs missing. A manager needs
  // both, so the start is given up and a later one can still find the resync receiver.
  start_cluster_manager(g.services);
  EXPECT_FALSE(g.services.cluster_slots->task.handle);
  EXPECT_EQ(g.services.cluster_slots->resync.receiver, resync);  // put back
}

TEST(NetworkControl, StartWithAnAttachedServerSyncsTheRegistry) {
  ClientConfig config = set_up_config();
  config.llm_servers.push_back(LlmServerEntry{});
  config.llm_servers.back().attached = true;
  ServicesFixture f(config);
  f.handle(NetworkControlMessage::start);
  // Unlike the managers, the registry sync has no once-only guard here: two start messages give
  // two syncs.
  f.handle(NetworkControlMessage::start);
  EXPECT_EQ(f.registry_syncs, 2);
  EXPECT_EQ(f.samplers, 2);  // each spawn function keeps its own one-per-process guard
}

TEST(CommandChannels, ASendToAManagerThatDoesNotRunNeverBlocks) {
  platform::runtime::Runtime rt(1);
  NetworkControlChannel control(rt.executor(), kNetworkControlCapacity);
  // Nothing receives, so the sends fill the buffer exactly; the one after the loop finds no room
  // and returns false at once instead of waiting.
  for (std::size_t i = 0; i < kNetworkControlCapacity; ++i) {
    EXPECT_TRUE(try_send_network_control(control, NetworkControlMessage::start));
  }
  EXPECT_FALSE(try_send_network_control(control, NetworkControlMessage::start));  // full: dropped
  PeerModerationChannel moderation(rt.executor(), kPeerModerationCapacity);
  // A closed channel is refused the same way as a full one: the send returns false and does not
  // throw or wait.
  moderation.close();
  EXPECT_FALSE(try_send_moderation(
      moderation, {.kind = PeerModerationAction::Kind::report, .peer_id = "p", .reason = std::nullopt}));
}

TEST(NetworkControl, LoopEndsWhenTheChannelCloses) {
  ServicesFixture f(set_up_config());
  // No loop is reading yet, so the message waits in the channel's buffer until the loop starts
  // below.
  ASSERT_TRUE(try_send_network_control(*f.channel, NetworkControlMessage::stop));
  f.channel->close();
  // There is no expectation after this because returning is the check: a loop that missed the
  // close would leave get() waiting forever.
  asio::co_spawn(f.rt.executor(), run_network_control(f.channel, f.services), asio::use_future).get();
}

}  // namespace
}  // namespace zurera
