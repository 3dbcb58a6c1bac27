// A swarm provider under a hostile flood, measured side by side in one run:
// once with the node's bounds lifted (no caps on connections, 16 MiB request
// lines, strangers unbounded, no heap trim: what the node did before it had
// them) and once with them. The provider runs as a child process (this program again,
// "target"), so that its resident memory is its own; this process runs a good
// member that sends it a chat every 50 ms, and the hostile peers.
//
// Phases, each `seconds` long (the floods end with the phase):
//   quiet        the member alone
//   connections  fresh identities dial the provider, `batch` at a time, and
//                keep their connections (`connections` in all)
//   after        the floods gone: what the provider keeps
//   lines        one stranger, `streams` request streams that each carry
//                `megabytes` without a line end, opened again whenever the
//                provider refuses one
//   after        the floods gone again
// For each: the provider's resident memory (most, and at the end), and the
// member's chat latency (median, most) with the chats that failed.
//
// Every hostile peer dials from 127.0.0.1, so the cap per address would take
// all but eight of them: the guarded run lifts that one cap, as if each came
// from an address of its own, and shows the cap in all.
//
// Usage: swarm_flood [connections=1000] [streams=50] [megabytes=15] [seconds=10] [batch=8]
// The figures follow the line "== figures ==" at the end of the output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/memory_trace.hpp"
#include "peer/tests/support/one_server_registry.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "swarm/swarm_proxy.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace zurera;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
using Clock = std::chrono::steady_clock;

constexpr const char* kSwarm = "flood";
constexpr const char* kToken = "flood-token";

struct Parameters {
  int connections = 1000;
  int batch = 8;  // dials at once
  int streams = 50;
  std::size_t megabytes = 15;
  std::chrono::seconds phase{10};
};

// ---- both sides: a swarm node of a core ----

SwarmNodeSettings local_settings() {
  SwarmNodeSettings settings;
  settings.listen = *libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  settings.announce_host = "127.0.0.1";
  settings.allow_local_addresses = true;
  return settings;
}

std::shared_ptr<SwarmNodeContext> core_context(const test::TempDir& dir, const test::FakeLobby& lobby,
                                               const std::string& peer_id, SwarmNodeSettings settings) {
  auto db = open_tx_db_at((dir.path() / (peer_id + ".db")).string());
  if (!db) throw std::runtime_error(db.error());
  ClientConfig initial;
  initial.swarms.push_back(SwarmMembership{.swarm_id = kSwarm, .p2p_token = kToken});
  auto config = std::make_shared<SharedClientConfig>(std::move(initial));
  return std::make_shared<SwarmNodeContext>(
      SwarmNodeContext{.peer_id = peer_id,
                       .lobby_host = lobby.address(),
                       .config = config,
                       .http = *platform::http::Client::create(),
                       .tx_db = *db,
                       .connections = std::make_shared<SharedConnectionTable>(),
                       .links = std::make_shared<SwarmLinks>(),
                       .settings = std::move(settings),
                       .handlers = swarm_proxy_handlers()});
}

platform::tasks::TaskHandle start_node(platform::runtime::Runtime& runtime,
                                       std::shared_ptr<SwarmNodeContext> context,
                                       std::vector<std::string> bootnodes,
                                       std::shared_ptr<ProxyCommandChannel> commands) {
  SwarmNodeInputs inputs{.context = std::move(context),
                         .swarm_id = kSwarm,
                         .p2p_token = kToken,
                         .bootnodes = std::move(bootnodes),
                         .proxy_commands = std::move(commands),
                         .model_starts = nullptr};
  return platform::tasks::spawn_stoppable(runtime.executor(), "flood swarm node",
                                          [](SwarmNodeInputs inputs) -> asio::awaitable<void> {
                                            (void)co_await run_swarm_node(std::move(inputs));
                                          }(std::move(inputs)));
}

asio::awaitable<void> stop(platform::tasks::TaskHandle task) {
  co_await task.stop(2s);
}

// ---- the provider (child process) ----

int run_target(bool guarded) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread exists

  test::TempDir dir;
  platform::runtime::Runtime runtime(2);
  auto lobby = std::move(*test::FakeLobby::start(runtime.executor()));
  test::FakeLlmServer llm{test::FakeLlmKind::ollama};
  llm.set_models({test::FakeModel{.name = "m1", .loaded = true}});
  auto registry = runtime.block_on(test::one_server_registry(llm));
  if (!registry) throw std::runtime_error(registry.error());

  SwarmNodeSettings settings = local_settings();
  if (guarded) {
    // Every hostile peer here comes from 127.0.0.1.
    settings.inbound.max_per_address = SIZE_MAX;
    settings.inbound.max_pending_per_address = SIZE_MAX;
  } else {
    settings.inbound = {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, 0, std::chrono::hours(1)};
    settings.request_line_limit = 16 * 1024 * 1024;
    settings.unproved_bytes_per_connection = SIZE_MAX;
    settings.unproved_bytes_total = SIZE_MAX;
    settings.heap_trim_period = std::nullopt;
  }
  auto context = core_context(dir, *lobby, "flood-provider", settings);
  context->llm_registry = *registry;
  context->catalog.advertised = [] {
    LocalAdvertisement advertised;
    advertised.models = {nlohmann::json{{"name", "m1"}}};
    return advertised;
  };
  auto task = start_node(runtime, context, {}, make_proxy_command_channel(runtime.executor()));
  for (int i = 0; i < 1000; ++i) {
    if (auto view = context->links->view(kSwarm); view && !view->announce_addrs.empty()) {
      std::cout << "address " << view->announce_addrs.front() << std::endl;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // What the node prints under a flood (a line per refused request) would
  // fill the pipes that nobody reads from now on.
  const int nowhere = ::open("/dev/null", O_WRONLY);
  ::dup2(nowhere, STDOUT_FILENO);
  ::dup2(nowhere, STDERR_FILENO);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  runtime.block_on(stop(task));
  return 0;
}

// ---- the member (this process) ----

struct Phase {
  std::string name;
  long most_kb = 0;
  long end_kb = 0;
  std::vector<double> latencies_ms;
  int failed = 0;
  std::string note;
};

class Member {
 public:
  Member(platform::runtime::Runtime& runtime, const std::string& provider_address)
      : runtime_(runtime),
        lobby_(std::move(*test::FakeLobby::start(runtime.executor()))),
        context_(core_context(dir_, *lobby_, "flood-member", local_settings())),
        commands_(make_proxy_command_channel(runtime.executor())),
        task_(start_node(runtime, context_, {provider_address.substr(0, provider_address.find("/p2p/"))},
                         commands_)) {}
  ~Member() { runtime_.block_on(stop(task_)); }

  // Whether a chat comes back whole, and how long it took.
  std::pair<bool, double> chat() {
    const auto start = Clock::now();
    const bool ok = runtime_.block_on(send_chat(commands_));
    return {ok, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  }

 private:
  static asio::awaitable<bool> send_chat(std::shared_ptr<ProxyCommandChannel> channel) {
    auto reply = make_proxy_reply_channel(co_await asio::this_coro::executor);
    nlohmann::json body = {
        {"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", false}};
    ProxyCommand command{.model = "m1",
                         .path = "/v1/chat/completions",
                         .swarm_id = SwarmId(kSwarm),
                         .body = std::move(body),
                         .reply = std::move(reply.sender)};
    co_await channel->async_send(boost::system::error_code(), std::move(command), asio::use_awaitable);
    bool whole = false;
    for (;;) {
      auto wait = co_await reply.receiver.receive(30s);
      if (wait.outcome != ProxyReplyWait::Outcome::item) break;
      if (wait.item.kind == ProxyReplyItem::Kind::error) co_return false;
      whole = whole || wait.item.text.find("hello") != std::string::npos;
    }
    co_return whole;
  }

  platform::runtime::Runtime& runtime_;
  test::TempDir dir_;
  std::unique_ptr<test::FakeLobby> lobby_;
  std::shared_ptr<SwarmNodeContext> context_;
  std::shared_ptr<ProxyCommandChannel> commands_;
  platform::tasks::TaskHandle task_;
};

// ---- the hostile peers (this process, a runtime of their own) ----

struct Tally {
  std::atomic<int> up{0};
  std::atomic<int> refused{0};
  std::atomic<int> streams_refused{0};
  std::atomic<bool> stop{false};
};

// Takes every event of a hostile node (it answers nothing) and counts its connection.
asio::awaitable<void> drain(std::shared_ptr<libp2p::Node> node, std::shared_ptr<Tally> tally) {
  bool counted = false;
  for (;;) {
    auto event = co_await node->next_event();
    if (!counted && std::holds_alternative<libp2p::ConnectionEstablished>(event)) {
      ++tally->up;
      counted = true;
    } else if (!counted && std::holds_alternative<libp2p::OutgoingConnectionError>(event)) {
      ++tally->refused;
      counted = true;
    }
  }
}

libp2p::NodeConfig hostile_config() {
  libp2p::NodeConfig config;
  config.request_response.protocols = {"/zurera/proxy/1.0.0"};
  return config;
}

// Dials `batch` at a time, each batch settled (or given 10 s) before the next.
asio::awaitable<void> connect_all(std::vector<std::shared_ptr<libp2p::Node>>& nodes, libp2p::Multiaddr target,
                                  int count, int batch, std::shared_ptr<Tally> tally) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (int i = 0; i < count && !tally->stop; ++i) {
    auto node = libp2p::Node::create(executor, libp2p::Keypair::generate(), hostile_config());
    asio::co_spawn(executor, drain(node, tally), asio::detached);
    (void)node->dial(target);
    nodes.push_back(std::move(node));
    if ((i + 1) % batch != 0 && i + 1 < count) continue;
    for (int wait = 0; wait < 1000 && tally->up + tally->refused < i + 1; ++wait) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

// One request stream after another carrying `bytes` and no line end; a
// stream that carried it all is kept open, so the provider holds it.
asio::awaitable<void> long_lines(std::shared_ptr<libp2p::Node> node, libp2p::PeerId target, std::size_t bytes,
                                 std::shared_ptr<Tally> tally,
                                 std::shared_ptr<std::vector<std::shared_ptr<libp2p::YamuxStream>>> kept) {
  const Bytes piece(64 * 1024, 'a');
  while (!tally->stop) {
    std::vector<std::string> protocols(1, "/zurera/proxy/1.0.0");
    auto opened = co_await node->open_stream(target, std::move(protocols));
    if (!opened) co_return;
    std::size_t sent = 0;
    bool refused = false;
    while (sent < bytes && !tally->stop) {
      const std::size_t n = std::min(piece.size(), bytes - sent);
      auto written = co_await opened->stream->write(libp2p::BytesView(piece.data(), n));
      if (!written) {
        refused = true;
        break;
      }
      sent += n;
    }
    if (!refused) {
      kept->push_back(opened->stream);
      co_return;
    }
    ++tally->streams_refused;
  }
}

asio::awaitable<void> shut_down_all(std::vector<std::shared_ptr<libp2p::Node>> nodes) {
  for (auto& node : nodes) node->shutdown();
  co_return;
}

// ---- the run ----

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::string mb(long kb) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kb) / 1024.0);
  return text;
}

// Samples the target and chats for one phase.
Phase measure(const std::string& name, pid_t target, Member& member, std::chrono::seconds length) {
  Phase phase{.name = name};
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    const auto [ok, ms] = member.chat();
    if (ok) {
      phase.latencies_ms.push_back(ms);
    } else {
      ++phase.failed;
    }
    phase.end_kb = test::resident_kb(target);
    phase.most_kb = std::max(phase.most_kb, phase.end_kb);
    std::this_thread::sleep_for(50ms);
  }
  return phase;
}

std::vector<Phase> run(const std::filesystem::path& self, bool guarded, const Parameters& p) {
  test::ChildProcess target(self, {"target", guarded ? "guarded" : "open"});
  if (!target.wait_for_output("address ", 30s) || !target.wait_for_output("\n", 5s))
    throw std::runtime_error("the target did not start: " + target.err());
  std::string address = target.out().substr(target.out().find("address ") + 8);
  address = address.substr(0, address.find('\n'));
  const auto multiaddr = *libp2p::Multiaddr::parse(address);

  platform::runtime::Runtime member_runtime(2);
  Member member(member_runtime, address);
  for (int i = 0; i < 100 && !member.chat().first; ++i) std::this_thread::sleep_for(100ms);

  std::vector<Phase> phases;
  phases.push_back(measure("quiet", target.pid(), member, p.phase));

  {
    platform::runtime::Runtime hostile(2);
    auto tally = std::make_shared<Tally>();
    std::vector<std::shared_ptr<libp2p::Node>> nodes;
    std::thread dialer(
        [&] { hostile.block_on(connect_all(nodes, multiaddr, p.connections, p.batch, tally)); });
    Phase flood = measure("connections", target.pid(), member, p.phase);
    tally->stop = true;
    dialer.join();
    flood.note = std::to_string(tally->up.load()) + " of " + std::to_string(nodes.size()) + " connected";
    phases.push_back(std::move(flood));
    hostile.block_on(shut_down_all(std::move(nodes)));
  }
  phases.push_back(measure("after", target.pid(), member, p.phase));

  {
    platform::runtime::Runtime hostile(2);
    auto tally = std::make_shared<Tally>();
    auto node =
        hostile.block_on([](libp2p::Multiaddr target) -> asio::awaitable<std::shared_ptr<libp2p::Node>> {
          auto node = libp2p::Node::create(co_await asio::this_coro::executor, libp2p::Keypair::generate(),
                                           hostile_config());
          (void)node->dial(target);
          co_return node;
        }(multiaddr));
    asio::co_spawn(node->executor(), drain(node, tally), asio::detached);
    for (int i = 0; i < 500 && tally->up == 0; ++i) std::this_thread::sleep_for(10ms);
    auto kept = std::make_shared<std::vector<std::shared_ptr<libp2p::YamuxStream>>>();
    for (int i = 0; i < p.streams; ++i)
      asio::co_spawn(node->executor(), long_lines(node, *multiaddr.peer_id(), p.megabytes << 20, tally, kept),
                     asio::detached);
    Phase flood = measure("lines", target.pid(), member, p.phase);
    tally->stop = true;
    flood.note = std::to_string(kept->size()) + " lines held whole, " +
                 std::to_string(tally->streams_refused.load()) + " streams refused";
    phases.push_back(std::move(flood));
    hostile.block_on(shut_down_all({node}));
    hostile.block_on(
        [](std::shared_ptr<std::vector<std::shared_ptr<libp2p::YamuxStream>>> kept) -> asio::awaitable<void> {
          kept->clear();
          co_return;
        }(kept));
  }
  phases.push_back(measure("after", target.pid(), member, p.phase));
  target.signal(SIGTERM);
  (void)target.wait(10s);
  return phases;
}

void print(const std::string& title, const std::vector<Phase>& phases) {
  std::cout << "\n" << title << "\n";
  std::cout
      << "| phase | provider RSS most / end (MB) | member chat p50 / max (ms) | chats failed | note |\n";
  std::cout << "|---|---|---|---|---|\n";
  for (const Phase& phase : phases) {
    char latency[64];
    std::snprintf(latency, sizeof latency, "%.1f / %.1f", percentile(phase.latencies_ms, 0.5),
                  phase.latencies_ms.empty()
                      ? 0.0
                      : *std::max_element(phase.latencies_ms.begin(), phase.latencies_ms.end()));
    std::cout << "| " << phase.name << " | " << mb(phase.most_kb) << " / " << mb(phase.end_kb) << " | "
              << latency << " (" << phase.latencies_ms.size() << ") | " << phase.failed << " | " << phase.note
              << " |\n";
  }
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "target") == 0)
    return run_target(std::strcmp(argv[2], "guarded") == 0);
  Parameters p;
  if (argc > 1) p.connections = std::stoi(argv[1]);
  if (argc > 2) p.streams = std::stoi(argv[2]);
  if (argc > 3) p.megabytes = std::stoul(argv[3]);
  if (argc > 4) p.phase = std::chrono::seconds(std::stoi(argv[4]));
  if (argc > 5) p.batch = std::max(1, std::stoi(argv[5]));
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::cout << "swarm_flood: " << p.connections << " connections (" << p.batch << " at a time), " << p.streams
            << " streams of " << p.megabytes << " MB, phases of " << p.phase.count() << " s" << std::endl;
  const auto open = run(self, false, p);
  const auto guarded = run(self, true, p);
  std::cout << "\n== figures ==" << std::endl;
  print("bounds lifted", open);
  print("the node's bounds (the cap per address lifted: every peer here is 127.0.0.1)", guarded);
  return 0;
}
