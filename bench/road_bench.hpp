#pragma once
// What the road benchmarks share (swarm_proxy_bench, cluster_dc_bench): the
// provider's server (bench/proxy_upstream as a child process), the local port
// of a set-up peer core in this process (its real routers and middleware, its
// own store), and the load client (bench/proxy_load as a child process) run
// against several ports in turn, whole and streamed, at 1 and 64 clients.
//
// Each figure is the median over the rounds; the rounds of the roads
// interleave, so a burst of load elsewhere on the machine falls on all of them
// alike. "Added" is a road's figure minus the same figure of the direct calls
// to the server. "cpu/req" is the CPU time this process (the peers the roads
// run through) spent per request, a steadier figure than the rate when the
// machine is shared. Any failed request fails the benchmark.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/client_server.hpp"
#include "bench/process_cpu.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/support/test_app_state.hpp"
#include "peer_core/app_state.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::bench {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The model bench/proxy_upstream serves and bench/proxy_load asks for.
inline constexpr const char* kRoadModel = "bench-model";

// Where the figures go: the standard output the program was started with. The
// first call sends the file descriptor 1 of the process to /dev/null, so that
// the cores' console lines (one or more per request, as the program prints
// them) cost what they cost without burying the figures.
inline std::FILE* figures_out() {
  static std::FILE* out = [] {
    std::fflush(stdout);
    // Not inherited: a child left behind by a crash must not hold the output open.
    std::FILE* saved = fdopen(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0), "w");
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    return saved;
  }();
  return out;
}

inline std::string bench_program(const char* name) {
  return std::string(ZURERA_BENCH_PROGRAMS) + "/" + name;
}

// bench/proxy_upstream on a free port: whole replies at once, streams of 32
// events 2 ms apart.
class Upstream {
 public:
  Upstream() : process_(bench_program("proxy_upstream"), {"0", "32", "2000"}) {
    if (!process_.wait_for_output("\n", std::chrono::seconds(10)))
      throw std::runtime_error("proxy_upstream: no port");
    unsigned port = 0;
    if (std::sscanf(process_.out().c_str(), "listening %u", &port) != 1)
      throw std::runtime_error(process_.out());
    port_ = static_cast<std::uint16_t>(port);
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  test::ChildProcess process_;
  std::uint16_t port_ = 0;
};

// A set-up peer core's local port on `runtime`, over a store of its own at
// `db_path`: the given servers attached, the given models in its network
// catalogue and the given command queues of its swarm and cluster managers.
class LocalPort {
 public:
  struct Parts {
    std::string db_path;
    std::string peer_id;
    std::vector<LlmServerEntry> servers;
    std::vector<nlohmann::json> network_catalog;
    std::shared_ptr<ProxyCommandChannel> swarm_commands;
    std::shared_ptr<ProxyCommandChannel> cluster_commands;
  };

  LocalPort(platform::runtime::Runtime& runtime, Parts parts) {
    auto db = open_tx_db_at(parts.db_path);
    if (!db) throw std::runtime_error(db.error());
    config->update([&](ClientConfig& current) {
      current.p2p_mode = NetworkScope::both;
      current.peer_id = parts.peer_id;
      current.llm_servers = std::move(parts.servers);
    });
    peer_state->with([&](PeerStateRecord& peer) {
      peer.peer_id = parts.peer_id;
      peer.network_catalog = std::move(parts.network_catalog);
      peer.swarm_proxy_commands = std::move(parts.swarm_commands);
      peer.cluster_proxy_commands = std::move(parts.cluster_commands);
    });
    state = test::set_up_app_state(peer_state, config, "127.0.0.1:1", *db, config->snapshot());
    const auto synced = runtime.block_on(sync_llm_registry_api(*state->llm_registry, config->snapshot()));
    if (!synced) throw std::runtime_error(synced.error());
    const LocalCatalog catalog =
        runtime.block_on(rebuild_model_catalog(*state->llm_registry, GpuProbeMode::Off));
    publish_local_catalog(*peer_state, catalog);
    const auto context = client_api_context(*state);
    auto started = platform::http::Server::start(
        runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, build_client_router(context),
        client_server_middleware("127.0.0.1", context->proxy->settings.local_token), client_server_options());
    if (!started) throw std::runtime_error(started.error());
    server.emplace(std::move(*started));
  }
  ~LocalPort() {
    if (server) server->stop();
  }
  std::uint16_t port() const { return server->port(); }

  std::shared_ptr<SharedClientConfig> config = std::make_shared<SharedClientConfig>();
  std::shared_ptr<PeerState> peer_state = std::make_shared<PeerState>();
  std::shared_ptr<AppState> state;
  std::optional<platform::http::Server> server;
};

inline LlmServerEntry upstream_entry(const Upstream& upstream) {
  return LlmServerEntry{.id = "srv-1", .kind = "openai", .url = upstream.url(), .attached = true, .order = 0};
}

struct Road {
  std::string name;
  std::uint16_t port = 0;
};

// The columns bench/proxy_load prints.
enum Column {
  total_p50,
  total_p99,
  first_p50,
  first_p99,
  event_p50,
  event_p99,
  requests,
  errors,
  seconds,
  // Not printed by the load client: the CPU time this process (the peers the
  // roads run through; the server and the load are processes of their own)
  // spent per request while the run lasted.
  cpu_per_request,
  kColumns
};
using Figures = std::array<double, kColumns>;

inline std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One run of the load client; a failed request ends the benchmark.
inline Figures load_once(const Road& road, int clients, int per_client, const std::string& mode) {
  const double cpu_before = process_cpu_seconds();
  test::ChildProcess load(bench_program("proxy_load"), {std::to_string(road.port), std::to_string(clients),
                                                        std::to_string(per_client), mode});
  const auto status = load.wait(std::chrono::minutes(5));
  const double cpu = (process_cpu_seconds() - cpu_before) * 1e6;  // µs
  Figures figures{};
  std::istringstream line(load.out());
  for (int c = 0; c < cpu_per_request; ++c) line >> figures[c];
  if (!status || *status != 0 || !line || figures[errors] != 0) {
    throw std::runtime_error(road.name + " " + mode + " at " + std::to_string(clients) +
                             " clients failed: " + load.out() + load.err());
  }
  figures[cpu_per_request] = figures[requests] > 0 ? cpu / figures[requests] : 0;
  return figures;
}

inline Figures median(std::vector<Figures> runs) {
  Figures out{};
  for (int c = 0; c < kColumns; ++c) {
    std::vector<double> column;
    for (const auto& run : runs) column.push_back(run[c]);
    std::sort(column.begin(), column.end());
    out[c] = column[(column.size() - 1) / 2];
  }
  return out;
}

inline double per_second(const Figures& f) {
  return f[seconds] > 0 ? f[requests] / f[seconds] : 0;
}

// Runs every road (the first is the server itself) whole and streamed at 1
// and 64 clients and prints the figures, what each road adds, and the remote
// road (the last) beside the local one (the second). 0, or 1 after a failure.
inline int run_roads(const std::vector<Road>& roads, int rounds) {
  std::FILE* out = figures_out();
  try {
    std::fprintf(out, "load average before: %s   cores: %ld   rounds: %d\n", load_average().c_str(),
                 sysconf(_SC_NPROCESSORS_ONLN), rounds);
    std::fprintf(out, "upstream: whole replies at once; streams of 32 events 2 ms apart. Figures in µs.\n");
    std::fprintf(out, "%-7s %-6s %-8s | %9s %9s | %9s %9s | %9s %9s | %8s %8s | %7s\n", "clients", "mode",
                 "road", "total_p50", "total_p99", "first_p50", "first_p99", "event_p50", "event_p99",
                 "requests", "req/s", "cpu/req");
    for (int clients : {1, 64}) {
      for (const std::string mode : {"whole", "stream"}) {
        const int per_client = mode == "whole" ? (clients == 1 ? 2000 : 200) : (clients == 1 ? 60 : 15);
        std::vector<std::vector<Figures>> runs(roads.size());
        for (int round = 0; round < rounds; ++round) {
          for (std::size_t r = 0; r < roads.size(); ++r)
            runs[r].push_back(load_once(roads[r], clients, per_client, mode));
        }
        std::vector<Figures> figures;
        for (auto& road_runs : runs) figures.push_back(median(std::move(road_runs)));
        for (std::size_t r = 0; r < roads.size(); ++r) {
          const Figures& f = figures[r];
          std::fprintf(
              out, "%-7d %-6s %-8s | %9.0f %9.0f | %9.0f %9.0f | %9.0f %9.0f | %8.0f %8.0f | %7.0f\n",
              clients, mode.c_str(), roads[r].name.c_str(), f[total_p50], f[total_p99], f[first_p50],
              f[first_p99], f[event_p50], f[event_p99], f[requests], per_second(f), f[cpu_per_request]);
        }
        // What the local and the remote road add to the server's figures.
        const Figures& direct = figures.front();
        const Figures& local = figures.at(1);
        const Figures& remote = figures.back();
        const bool whole = mode == "whole";
        const Column p50 = whole ? total_p50 : first_p50;
        const Column p99 = whole ? total_p99 : first_p99;
        const double local_added = local[p50] - direct[p50];
        const double remote_added = remote[p50] - direct[p50];
        std::fprintf(
            out, "%-7d %-6s added %s: %s %.0f, %s %.0f (%.2fx); p99 %s %.0f, %s %.0f; %s req/s %.2f of %s",
            clients, mode.c_str(), whole ? "total_p50" : "first_p50", roads[1].name.c_str(), local_added,
            roads.back().name.c_str(), remote_added, local_added > 0 ? remote_added / local_added : 0.0,
            roads[1].name.c_str(), local[p99] - direct[p99], roads.back().name.c_str(),
            remote[p99] - direct[p99], roads.back().name.c_str(),
            per_second(local) > 0 ? per_second(remote) / per_second(local) : 0.0, roads[1].name.c_str());
        std::fprintf(out, "; cpu/req %s %.0f, %s %.0f (%.2fx)", roads[1].name.c_str(), local[cpu_per_request],
                     roads.back().name.c_str(), remote[cpu_per_request],
                     local[cpu_per_request] > 0 ? remote[cpu_per_request] / local[cpu_per_request] : 0.0);
        if (!whole) {
          std::fprintf(out, "; event_p50 %s %.0f, %s %.0f", roads[1].name.c_str(),
                       local[event_p50] - direct[event_p50], roads.back().name.c_str(),
                       remote[event_p50] - direct[event_p50]);
        }
        std::fprintf(out, "\n");
        std::fflush(out);
      }
    }
    std::fprintf(out, "load average after: %s\n", load_average().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}

// The main of a road benchmark: `Roads` is built from the upstream and has
// the local road's port (`local.port()`) and the remote road's
// (`remote_port()`). argv[1]: the rounds (default 3), or "serve": print the
// three ports and keep the roads up until standard input closes, so that
// bench/proxy_load can be run against one road under a profiler.
template <class Roads>
int road_main(int argc, char** argv, const char* remote_name, const char* description) {
  const bool serve = argc > 1 && std::string(argv[1]) == "serve";
  const int rounds = argc > 1 && !serve ? std::max(1, std::atoi(argv[1])) : 3;
  std::FILE* out = figures_out();
  try {
    Upstream upstream;
    Roads roads(upstream);
    std::fprintf(out, "%s road: %s\n", remote_name, description);
    if (serve) {
      std::fprintf(out, "direct %u local %u %s %u\n", unsigned{upstream.port()}, unsigned{roads.local.port()},
                   remote_name, unsigned{roads.remote_port()});
      std::fflush(out);
      while (std::getchar() != EOF) {
      }
      return 0;
    }
    return run_roads(
        {{"direct", upstream.port()}, {"local", roads.local.port()}, {remote_name, roads.remote_port()}},
        rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}

#pragma GCC diagnostic pop

}  // namespace zurera::bench
