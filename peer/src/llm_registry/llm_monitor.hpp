#pragma once
// The LLM server health monitor: every 15 s each registered server is asked
// whether it answers; its health and the peer's readiness follow the answers.
// A server whose check fails takes its models out of the catalogue at once,
// and its return brings them back; a server that answered anything since its
// check began (a chat, a listing) passes, and the time-out of a lending
// server's check is confirmed by asking it once more. When the set of
// reachable servers changes, the catalogue is rebuilt beside the monitor (a
// server back is listed afresh); the registry publishes every change of its
// models.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/probe_mode.hpp"
#include "llm_registry/llm_registry.hpp"
#include "platform/tasks/scoped_tasks.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera {

struct ServerHealthReport {
  // Servers whose health check passed and failed before (before a server's
  // first check: whose last listing found no answer).
  std::vector<std::string> reconnected;
  std::vector<std::string> disconnected;
  // Servers whose health check passes while their last listing found no
  // answer (a server busy or broken, one that answers /health and not
  // /v1/models).
  std::vector<std::string> unlisted;
  // How the check of each server reconnected or disconnected went: which
  // requests it sent, what they got and how long they waited.
  std::map<std::string, std::string> accounts;
  std::size_t connected_count = 0;
  std::size_t total = 0;
  bool any_connected = false;
  bool changed = false;
};

// One health pass: the checks run side by side (one per server) with no lock
// held, so k hung servers hold the pass no longer than one; each server's
// health is written as its check ends, under a short write lock, with the
// catalogue installed afresh when the server starts or stops lending (and
// published when that changed its models). The report lists the servers in
// the order of the pass's snapshot. Never fails.
boost::asio::awaitable<ServerHealthReport> refresh_server_health(LlmRegistry& registry);

inline constexpr std::chrono::seconds kLlmMonitorInterval{15};
// A lending server whose health check timed out (kHealthRequestTimeout) is
// asked once more, for at most this long, before its models are taken out: a
// hung server leaves within one interval, a check's bound and this.
inline constexpr std::chrono::seconds kHealthConfirmBound{5};
// While the health check of an attached server fails it is asked again this
// often (between the passes of the interval), so that its models come back
// within seconds of it answering again.
inline constexpr std::chrono::seconds kLlmDownRecheck{1};

// What the monitor touches outside the registry; start-up fills it from the
// application state.
struct LlmMonitorContext {
  SharedLlmRegistry registry;
  std::shared_ptr<std::atomic<bool>> llm_ready;
  std::function<GpuProbeMode()> probe_mode = [] { return gpu_probe_mode(); };
  std::chrono::steady_clock::duration interval = kLlmMonitorInterval;
  std::chrono::steady_clock::duration down_recheck = kLlmDownRecheck;
  // Console lines; the defaults write to stdout and stderr.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // The rebuilds the passes started beside the monitor (stopped with it),
  // and when the last one started.
  platform::tasks::ScopedTasks rebuilds;
  std::chrono::steady_clock::time_point relisted{};
};

// The work after one tick: count, check, report; after a change, or once an
// interval while a server answers but lists nothing, start a rebuild beside
// the monitor (context.rebuilds). The pass waits for no listing.
boost::asio::awaitable<void> llm_monitor_pass(LlmMonitorContext& context);

// Runs until it is stopped: the first pass one interval after the start, then
// on the interval's grid; ticks missed by a long pass are skipped, not replayed.
// While a server's health check fails, a pass also comes every `down_recheck`.
// Its stop stops the rebuilds it started.
boost::asio::awaitable<void> monitor_llm_servers(LlmMonitorContext context);

// Starts the monitor as a stoppable task on the executor and returns its handle.
platform::tasks::TaskHandle spawn_llm_monitor(boost::asio::any_io_executor executor,
                                              LlmMonitorContext context);

}  // namespace zurera
