#include "peer_core/peer_core_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/client_server.hpp"
#include "config/client_config_env.hpp"
#include "config/client_config_file.hpp"
#include "config/lobby_url.hpp"
#include "lobby/lobby_calls.hpp"
#include "lobby/lobby_http_client.hpp"
#include "lobby/lobby_sync.hpp"
#include "network/scheduler_task.hpp"
#include "peer_core/container_bootstrap.hpp"
#include "peer_core/heap_trimmer.hpp"
#include "peer_core/lobby_startup.hpp"
#include "peer_core/peer_core_parts.hpp"
#include "peer_core/startup_settings.hpp"
#include "platform/core/console.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"
#include "platform/http/address.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

// The cluster-manager branch of the final wait sleeps this long between looks
// at an empty slot.
inline constexpr std::chrono::seconds kClusterSlotRecheck{3600};
// How long the start-up waits for the LLM servers to be attached (an inference
// cell's engine is probed then) before it opens the port; their model lists
// are read beside the open port.
inline constexpr std::chrono::seconds kRegistrySyncWaitBound{5};
// How long the stop waits for each long-running task to end once asked: a
// task ends at its next wait, at once when that wait can be cancelled.
inline constexpr std::chrono::seconds kTaskStopBound{2};
// How long the stop waits for the usage records still queued to be committed:
// a healthy disk takes milliseconds; a failing one must not hold the exit.
inline constexpr std::chrono::seconds kUsageFlushBound{5};

namespace {

struct StartupResult {
  ClientConfig config;
  platform::http::Client lobby;
  TxDb db;
  bool setup_state = false;
};

void note(const PeerCoreParts& parts, std::string step) {
  if (parts.note_step) parts.note_step(std::move(step));
}

// The first half of the run: up to the opened store. The lobby probe runs
// beside it, in `tasks`; only the container bootstrap waits for the lobby.
asio::awaitable<Result<StartupResult>> start_up(const StartupSettings& settings, const PeerCoreParts& parts,
                                                platform::tasks::TaskSet& tasks) {
  const auto executor = co_await asio::this_coro::executor;
  note(parts, "loading its configuration");
  ClientConfig config = load_client_config();
  apply_runtime_overrides(config, settings.lobby_address, settings.ollama_host);
  print_lobby_api_line(config.lobby_host);

  auto lobby = build_lobby_http_client();
  if (!lobby) co_return fail(lobby.error());
  tasks.add(platform::tasks::spawn_stoppable(executor, "lobby probe",
                                             probe_lobby_at_start(*lobby, config.lobby_host)));

  note(parts, "opening its transaction store");
  auto db = open_tx_db_at(tx_db_path());
  if (!db) co_return fail(db.error());
  if (container_bootstrap_triggered()) {
    note(parts, "waiting for the lobby at " + lobby_http_url(config.lobby_host, "") +
                    " (the Docker bootstrap waits up to " + std::to_string(kLobbyWaitBound.count()) + " s)");
    co_await run_container_bootstrap(*lobby, config, *db, std::nullopt, parts.register_peer, kLobbyWaitBound);
  }
  console::out(" Transaction DB: " + tx_db_path());
  const bool setup_state = config.setup_complete;
  co_return StartupResult{std::move(config), std::move(*lobby), std::move(*db), setup_state};
}

// The records of the requests answered so far reach the file before the run ends.
asio::awaitable<void> flush_usage_records(const TxDb& db) {
  const bool flushed = co_await db.usage_writer().flush(kUsageFlushBound);
  if (flushed) co_return;
  console::err("⚠️ Usage records still queued after " + std::to_string(kUsageFlushBound.count()) +
               " s; the last try comes when the store closes");
}

// Ends the long-running tasks (the latest started first) and names on stderr
// those that did not end in time: they go when the runtime does.
asio::awaitable<void> stop_tasks(platform::tasks::TaskSet& tasks) {
  const auto left_running = co_await tasks.stop_all(kTaskStopBound);
  for (const auto& task : left_running) {
    console::err("⚠️ Task '" + task.name() + "' still running " + std::to_string(kTaskStopBound.count()) +
                 " s after its stop; it ends with the program");
  }
}

// The end of a run that served: the port stops accepting, then the
// long-running tasks end, then the usage records still queued reach the store.
asio::awaitable<void> end_run(platform::http::Server& server, platform::tasks::TaskSet& tasks,
                              const TxDb& db) {
  server.stop();
  co_await stop_tasks(tasks);
  co_await flush_usage_records(db);
}

template <typename Channel>
std::shared_ptr<Channel> make_channel(const asio::any_io_executor& executor, std::size_t capacity) {
  return std::make_shared<Channel>(executor, capacity);
}

// Waits until the cluster manager's task ends: takes its handle out of the
// slot, or looks again after a long sleep while there is none.
asio::awaitable<void> await_cluster_manager(std::shared_ptr<ManagerSlots> slots) {
  for (;;) {
    const std::optional<TaskHandle> handle = slots->task.take();
    if (handle) {
      co_await handle->wait();
      co_return;
    }
    asio::steady_timer sleep(co_await asio::this_coro::executor, kClusterSlotRecheck);
    co_await sleep.async_wait(asio::use_awaitable);
  }
}

LobbySyncSource lobby_sync_source(const std::shared_ptr<AppState>& state) {
  return LobbySyncSource{
      .setup_complete = [flag = state->setup_complete] { return flag->load(); },
      .own_peer_id = [peer = state->peer_state]() -> asio::awaitable<std::string> {
        co_return peer->with([](const PeerStateRecord& current) { return current.peer_id; });
      },
      .lobby_address = [host = state->lobby_host] { return host; },
      .http = state->http,
      .mismatch_counter =
          [rates = state->request_rates](const std::string& peer_id) { rates->count_mismatch(peer_id); },
  };
}

// The registry sync, then its line and the GPU sampler.
asio::awaitable<void> sync_registry_then_sample(PeerServices services, ClientConfig config) {
  co_await services.sync_llm_registry(config);
  const auto count = services.state->llm_registry->attached_server_count();
  console::out("✅ LLM registry: " + std::to_string(count) + " attached server(s)");
  if (services.spawn_gpu_history_sampler) services.spawn_gpu_history_sampler();
}

// Runs the registry sync as a task of its own and waits for it at most
// `bound`: an inference cell that answers slowly must not keep the port closed. A sync
// still running goes on in the background and finishes its steps there,
// unless the run stops first.
asio::awaitable<void> sync_registry_bounded(const PeerServices& services, const ClientConfig& config,
                                            std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  const TaskHandle done = platform::tasks::spawn_stoppable(services.executor, "LLM registry sync",
                                                           sync_registry_then_sample(services, config));
  services.tasks->add(done);
  asio::steady_timer deadline(services.executor, bound);
  auto finished = done.wait();
  auto waited = deadline.async_wait(asio::use_awaitable);
  const auto outcome = co_await (std::move(finished) || std::move(waited));
  if (outcome.index() == 1) {
    console::err("⚠️ LLM registry sync still running after " + std::to_string(bound.count() / 1000) +
                 " s — starting the client server; the sync goes on in the background");
  }
}

// Whether the bind address can be bound at all (with a port the system picks).
bool address_bindable(const std::string& bind) {
  const auto endpoint = platform::http::parse_socket_address(bind + ":0");
  if (!endpoint) return false;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  boost::system::error_code failed;
  probe.open(endpoint->protocol(), failed);
  if (!failed) probe.bind(*endpoint, failed);
  return !failed;
}

// The error the run ends with when the local server could not start (its own
// "❌ Client server error: {}" line is out already; a caller that shows the
// run's error elsewhere, like the desktop's dialog, gets it whole). A port
// that could not be bound is named on stderr under that line, with the ways to
// choose another; an address that cannot be bound here likewise.
std::string client_server_failure(const std::string& error, const std::string& bind,
                                  const StartupSettings& settings) {
  const std::string told = std::string(kClientServerErrorPrefix) + error;
  // A bind address that is no address is at fault, not the port.
  if (!platform::http::parse_socket_address(bind + ":0")) return told;
  if (!address_bindable(bind)) {
    console::err("   Address " + bind + " (from ZURERA_PROXY_BIND) cannot be bound on this machine");
    return told + " (address " + bind + ", from ZURERA_PROXY_BIND)";
  }
  const std::string port = std::to_string(settings.port);
  const std::string other = std::to_string(settings.port < 65535 ? settings.port + 1 : kDefaultProxyPort);
  console::err(
      "   Port " + port + " on " + bind + " is not available (from " + std::string(settings.port_source) +
      "). Choose another: the PORT argument (" + run_command() + " " + other +
      "), ZURERA_PROXY_PORT=" + other +
      ", or \"proxy_port\" in desktop_settings.json for the desktop program; 0 lets the system pick one");
  return told + " (port " + port + " on " + bind +
         "; choose another with the PORT argument, ZURERA_PROXY_PORT or the desktop's proxy_port)";
}

}  // namespace

// g++ 12 reports a mismatched new/delete on coroutine frames whose promise has its
// own operator new/delete (a known false positive of its coroutine lowering).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

// The run from its first line to its end; `stopped` ends when the stop came.
asio::awaitable<Result<RunEnd>> run_until_end(std::vector<std::string> args, PeerCoreParts parts,
                                              TaskHandle stopped) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const StartupSettings settings = resolve_startup_settings(args);
  print_startup_lines(settings);

  // Every long-running task goes into `tasks`, so that the stop ends them all.
  const auto tasks = std::make_shared<platform::tasks::TaskSet>();
  // A stop ends the start-up's waits (the container bootstrap's for the lobby
  // among them) at once.
  auto starting = co_await (start_up(settings, parts, *tasks) || stopped.wait());
  if (starting.index() == 1) {
    console::out("Stopped during start-up");
    co_await stop_tasks(*tasks);
    co_return RunEnd::stopped;
  }
  auto& started = std::get<0>(starting);
  if (!started) {
    co_await stop_tasks(*tasks);
    co_return fail(started.error());
  }
  auto& [config, lobby, db, setup_state] = *started;

  const std::string bind = proxy_bind_address();
  if (auto exposed = check_proxy_bind_exposure(bind); !exposed) {
    console::err("❌ Client server error: " + exposed.error());
    co_await stop_tasks(*tasks);
    co_return fail(std::string(kClientServerErrorPrefix) + exposed.error());
  }

  // Command channels: network control, the managers' resync and moderation queues.
  auto network_control = make_channel<NetworkControlChannel>(executor, kNetworkControlCapacity);
  auto cluster_slots = std::make_shared<ManagerSlots>();
  auto swarm_slots = std::make_shared<ManagerSlots>();
  cluster_slots->resync.receiver = make_resync_channel(executor);
  swarm_slots->resync.receiver = make_resync_channel(executor);
  auto cluster_moderation = make_channel<PeerModerationChannel>(executor, kPeerModerationCapacity);
  cluster_slots->moderation.receiver = cluster_moderation;
  // Only this run holds the swarm manager's moderation sender: its queue stays open and empty.
  auto swarm_moderation = make_channel<PeerModerationChannel>(executor, kPeerModerationCapacity);
  swarm_slots->moderation.receiver = swarm_moderation;

  PeerStateRecord known;
  known.peer_id = config.peer_id.value_or("");
  known.service_id = config.service_id.value_or("");
  auto peer_state = std::make_shared<PeerState>(std::move(known));
  auto shared_config = std::make_shared<SharedClientConfig>(config);

  auto state = build_app_state(AppStateParts{.peer_state = peer_state,
                                             .config = shared_config,
                                             .lobby_host = config.lobby_host,
                                             .port = settings.port,
                                             .bind_address = bind,
                                             .network_control = network_control,
                                             .cluster_resync = cluster_slots->resync.receiver,
                                             .swarm_resync = swarm_slots->resync.receiver,
                                             .setup_complete = setup_state,
                                             .tx_db = db,
                                             .request_rates = std::make_shared<RequestRateTracker>(),
                                             .connections = std::make_shared<SharedConnectionTable>(),
                                             .peer_moderation = cluster_moderation},
                               config);

  PeerServices services{
      .executor = executor,
      .tasks = tasks,
      .state = state,
      .cluster_slots = cluster_slots,
      .swarm_slots = swarm_slots,
      .run_cluster_manager = parts.run_cluster_manager,
      .run_swarm_manager = parts.run_swarm_manager,
      .sync_llm_registry = [state, tasks](const ClientConfig& snapshot) -> asio::awaitable<void> {
        co_await sync_state_llm_registry(state, snapshot, tasks);
      },
      .spawn_gpu_history_sampler = [executor, state,
                                    tasks] { spawn_state_gpu_sampler(executor, state, *tasks); },
      .spawn_tx_db_lobby_sync =
          [executor, state, tasks] {
            if (auto started = spawn_tx_db_lobby_sync(executor, lobby_sync_source(state), state->tx_db)) {
              tasks->add(std::move(*started));
            }
          },
  };

  if (parts.spawn_lobby_monitor) parts.spawn_lobby_monitor(services);
  if (parts.spawn_llm_monitor) parts.spawn_llm_monitor(services);
  tasks->add(spawn_network_scheduler(executor, shared_config, state->resync()));
  tasks->add(spawn_heap_trimmer(executor));
  if (setup_state) services.spawn_tx_db_lobby_sync();
  if (setup_state && has_attached_llm_server(config) && services.sync_llm_registry) {
    note(parts, "attaching its LLM servers");
    co_await sync_registry_bounded(services, config, kRegistrySyncWaitBound);
  }
  start_cluster_manager(services);
  start_swarm_manager(services);
  tasks->add(platform::tasks::spawn_stoppable(executor, "network control",
                                              run_network_control(network_control, services)));
  if (parts.run_inference_vault_listener && inference_sidecar_switch()) {
    tasks->add(platform::tasks::spawn_stoppable(executor, "inference sidecar",
                                                parts.run_inference_vault_listener(state)));
  }

  // The lobby's answers fill in what they concern while the port serves.
  tasks->add(platform::tasks::spawn_stoppable(executor, "identity refresh and location",
                                              refresh_identity_then_locate(state, lobby, parts)));

  note(parts, "starting its client server on " + bind + ":" + std::to_string(settings.port));
  auto server = co_await run_client_server(client_api_context(*state), settings.port, bind);
  if (!server) {
    console::out("Client server finished");
    co_await stop_tasks(*tasks);
    co_return fail(client_server_failure(server.error(), bind, settings));
  }

  // The attached servers are checked beside the open port: one that never
  // answers keeps it closed for no one.
  if (setup_state) {
    tasks->add(platform::tasks::spawn_stoppable(executor, "LLM start-up check",
                                                llm_startup_check(client_api_context(*state))));
  }
  note(parts, "serving on " + bind + ":" + std::to_string(server->port()));
  auto ended = co_await (await_cluster_manager(cluster_slots) || stopped.wait());
  if (ended.index() == 0) console::out("Cluster manager finished");
  co_await end_run(*server, *tasks, db);
  co_return ended.index() == 0 ? RunEnd::cluster_manager : RunEnd::stopped;
}

}  // namespace

asio::awaitable<Result<RunEnd>> run_peer_core(std::vector<std::string> args, PeerCoreParts parts,
                                              std::function<asio::awaitable<void>()> stop) {
  // The stop is awaited once for the whole run, by a task that ends when it
  // completes: the start-up and the final wait both watch that task's end.
  TaskHandle stopped =
      platform::tasks::spawn_stoppable(co_await asio::this_coro::executor, "stop watch", stop());
  auto ended = co_await run_until_end(std::move(args), std::move(parts), stopped);
  co_await stopped.stop(kTaskStopBound);
  co_return ended;
}
#pragma GCC diagnostic pop

}  // namespace zurera
