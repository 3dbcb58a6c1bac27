#pragma once
// The LLM server health monitor: every 15 s each registered server is asked
// whether it answers; its `connected` flag and the peer's readiness follow the
// answers, and when the set of reachable servers changes the catalogue is
// rebuilt, published, and the cluster and swarm managers are told to resync.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/probe_mode.hpp"
#include "llm_registry/llm_registry.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera {

struct ServerHealthReport {
  // Servers that answer and were not connected, or whose model list could not
  // be read when they were last listed.
  std::vector<std::string> reconnected;
  std::vector<std::string> disconnected;
  std::size_t connected_count = 0;
  std::size_t total = 0;
  bool any_connected = false;
  bool changed = false;
};

// One health pass: the checks run one after another with no lock held; each
// flag is written under a short write lock. Never fails.
boost::asio::awaitable<ServerHealthReport> refresh_server_health(LlmRegistry& registry);

inline constexpr std::chrono::seconds kLlmMonitorInterval{15};
// While an attached server is down it is asked again this often (between the
// passes of the interval), so that its models come back within seconds of it
// answering again.
inline constexpr std::chrono::seconds kLlmDownRecheck{1};

// What the monitor touches outside the registry; start-up fills it from the
// application state.
struct LlmMonitorContext {
  SharedLlmRegistry registry;
  std::shared_ptr<std::atomic<bool>> llm_ready;
  std::shared_ptr<std::atomic<std::uint64_t>> catalog_generation;
  // Copies the catalogue's names, entries, GPU status and collisions into the
  // shared peer state (under its mutex).
  std::function<void(const LocalCatalog&)> publish_catalog;
  // Sends one resync notification to the cluster manager, then one to the
  // swarm manager (a closed channel is ignored).
  std::function<boost::asio::awaitable<void>()> notify_resync;
  std::function<GpuProbeMode()> probe_mode = [] { return gpu_probe_mode(); };
  std::chrono::steady_clock::duration interval = kLlmMonitorInterval;
  std::chrono::steady_clock::duration down_recheck = kLlmDownRecheck;
  // Console lines; the defaults write to stdout and stderr.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The work after one tick (steps 2 to 11): count, check, report, and after a
// change rebuild, publish and notify.
boost::asio::awaitable<void> llm_monitor_pass(LlmMonitorContext& context);

// Runs until it is stopped: the first pass one interval after the start, then
// on the interval's grid; ticks missed by a long pass are skipped, not replayed.
// While a server is down, a pass also comes every `down_recheck`.
boost::asio::awaitable<void> monitor_llm_servers(LlmMonitorContext context);

// Starts the monitor as a stoppable task on the executor and returns its handle.
platform::tasks::TaskHandle spawn_llm_monitor(boost::asio::any_io_executor executor,
                                              LlmMonitorContext context);

}  // namespace zurera
