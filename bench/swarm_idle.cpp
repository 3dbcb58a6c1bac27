// An idle swarm of N members on 127.0.0.1, each with one model of its own:
// how long until every member lists every model, then over an idle window
// the swarm's traffic, and per member its resident memory and CPU time.
//
// The members run in this process, each a swarm node with its own store,
// peer id and key, with the program's periods (catalogue 30 s, pings 45 s);
// member k dials members 0..k-1 when it starts, so that they are connected
// all to all, as the lobby's presence list makes them (with --chain, member k
// dials member k-1 alone, and hears of the others only through their
// announcements passed on along the chain). Presence itself is
// left out (its period is made longer than the run): the lobby's traffic is
// not the swarm's. Each member dials from 127.0.0.1, so the cap on inbound
// connections per address is lifted. The program moves into a network namespace of its own
// (it must run as root), whose loopback device then counts exactly the
// swarm's bytes.
//
// Usage: swarm_idle [--chain] [window seconds=60] [N...=5 10 20 40]
// Each N prints one line; the figures follow the line "== figures ==".
#include <malloc.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "swarm/swarm_node.hpp"
#include "tx_db/tx_db.hpp"

namespace {

using namespace std::chrono_literals;
using zurera::Json;
namespace asio = boost::asio;

constexpr const char* kSwarm = "idle";
constexpr const char* kToken = "swarm-idle-bench-token";

// Moves the process into a network namespace of its own with its loopback up.
bool own_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// Bytes the loopback device has carried.
std::uint64_t loopback_bytes() {
  std::ifstream in("/proc/self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t received = 0;
    fields >> received;
    return received;  // every byte sent on loopback is received on it once
  }
  return 0;
}

std::uint64_t resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

struct Member {
  std::shared_ptr<zurera::SwarmNodeContext> context;
  std::shared_ptr<std::atomic<std::size_t>> listed = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<zurera::platform::tasks::TaskHandle> task;
};

struct Figures {
  int members = 0;
  double converge_s = -1;
  double traffic_kb_per_min = 0;
  double rss_mb_per_member = 0;
  double cpu_ms_per_min_per_member = 0;
};

zurera::SwarmNodeSettings idle_settings() {
  zurera::SwarmNodeSettings settings;
  settings.listen = *zurera::platform::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  settings.announce_host = "127.0.0.1";
  settings.allow_local_addresses = true;
  settings.presence_period = 24h;
  // Every member dials from 127.0.0.1: the caps per address and on set-ups
  // under way are lifted, as if each came from an address of its own.
  settings.inbound.max_per_address = settings.inbound.max_connections;
  settings.inbound.max_pending = settings.inbound.max_connections;
  settings.inbound.max_pending_per_address = settings.inbound.max_connections;
  return settings;
}

Figures run(int members, std::chrono::seconds window, bool chain) {
  zurera::test::TempDir dir;
  zurera::platform::runtime::Runtime runtime(2);
  malloc_trim(0);
  const std::uint64_t rss_before = resident_kb();
  auto http = zurera::platform::http::Client::create();
  std::vector<Member> swarm(static_cast<std::size_t>(members));
  std::vector<std::string> addresses;
  const auto started = std::chrono::steady_clock::now();
  for (int k = 0; k < members; ++k) {
    Member& member = swarm[static_cast<std::size_t>(k)];
    const std::string peer_id = "member-" + std::to_string(k);
    auto db = zurera::open_tx_db_at((dir.path() / (peer_id + ".db")).string());
    if (!db) {
      std::cerr << "store: " << db.error() << "\n";
      std::exit(1);
    }
    auto links = std::make_shared<zurera::SwarmLinks>();
    member.context = std::make_shared<zurera::SwarmNodeContext>(
        zurera::SwarmNodeContext{.peer_id = peer_id,
                                 .lobby_host = "127.0.0.1:9",
                                 .config = nullptr,
                                 .http = *http,
                                 .tx_db = *db,
                                 .connections = std::make_shared<zurera::SharedConnectionTable>(),
                                 .links = links,
                                 .settings = idle_settings(),
                                 .handlers = {}});
    const std::string model = "model-" + std::to_string(k);
    member.context->catalog.advertised = [model] {
      zurera::LocalAdvertisement advertised;
      advertised.models = {Json{{"name", model}, {"_status", {{"loaded", true}}}}};
      return advertised;
    };
    member.context->catalog.swarm_models = [listed = member.listed](const std::string&,
                                                                    zurera::ModelList models) {
      listed->store(models.size());
    };
    zurera::SwarmNodeInputs inputs{
        .context = member.context,
        .swarm_id = kSwarm,
        .p2p_token = kToken,
        .bootnodes = chain && !addresses.empty() ? std::vector<std::string>{addresses.back()} : addresses,
        .proxy_commands = zurera::make_proxy_command_channel(runtime.executor()),
        .model_starts = nullptr};
    member.task = zurera::platform::tasks::spawn_stoppable(
        runtime.executor(), "bench swarm node", [](zurera::SwarmNodeInputs inputs) -> asio::awaitable<void> {
          auto ran = co_await zurera::run_swarm_node(std::move(inputs));
          if (!ran) std::cerr << "node: " << ran.error() << "\n";
        }(std::move(inputs)));
    // Its address, once it listens, for the members that start after it.
    for (;;) {
      auto view = links->view(kSwarm);
      if (view && !view->announce_addrs.empty()) {
        const std::string& address = view->announce_addrs.front();
        addresses.push_back(address.substr(0, address.find("/p2p/")));
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  Figures figures;
  figures.members = members;
  const auto bound = started + 120s;
  while (std::chrono::steady_clock::now() < bound) {
    bool all = true;
    for (const auto& member : swarm) all = all && member.listed->load() >= static_cast<std::size_t>(members);
    if (all) {
      figures.converge_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }

  // Idle: what the members send each other with nothing asked of them.
  std::this_thread::sleep_for(2s);
  const std::uint64_t bytes_before = loopback_bytes();
  const double cpu_before = zurera::bench::process_cpu_seconds();
  std::this_thread::sleep_for(window);
  const std::uint64_t bytes = loopback_bytes() - bytes_before;
  const double cpu = zurera::bench::process_cpu_seconds() - cpu_before;
  const std::uint64_t rss_after = resident_kb();
  const double minutes = static_cast<double>(window.count()) / 60.0;
  figures.traffic_kb_per_min = static_cast<double>(bytes) / 1024.0 / minutes;
  figures.rss_mb_per_member = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1024.0 /
                              static_cast<double>(members);
  figures.cpu_ms_per_min_per_member = cpu * 1000.0 / minutes / static_cast<double>(members);

  for (auto& member : swarm) {
    runtime.block_on([](zurera::platform::tasks::TaskHandle task) -> asio::awaitable<void> {
      co_await task.stop(5s);
    }(*member.task));
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds window{60};
  std::vector<int> sizes;
  const bool chain = argc > 1 && std::string(argv[1]) == "--chain";
  const int first = chain ? 2 : 1;
  if (argc > first) window = std::chrono::seconds(std::stoi(argv[first]));
  for (int i = first + 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {5, 10, 20, 40};
  if (!own_network()) {
    std::cerr << "swarm_idle: cannot make a network namespace of its own (run it as root)\n";
    return 1;
  }
  std::vector<Figures> all;
  for (int members : sizes) {
    all.push_back(run(members, window, chain));
    const auto& f = all.back();
    std::cerr << "N=" << members << " done\n";
    (void)f;
  }
  std::cout << "== figures ==\n";
  std::cout << "members  listed_all_s  traffic_KB/min  per_member_KB/min  rss_MB/member  cpu_ms/min/member\n";
  for (const auto& f : all) {
    char line[200];
    std::snprintf(line, sizeof line, "%7d  %12.2f  %14.1f  %17.1f  %13.2f  %17.1f\n", f.members, f.converge_s,
                  f.traffic_kb_per_min, f.traffic_kb_per_min / f.members, f.rss_mb_per_member,
                  f.cpu_ms_per_min_per_member);
    std::cout << line;
  }
  return 0;
}
