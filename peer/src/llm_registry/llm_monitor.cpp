#include "llm_registry/llm_monitor.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "llm_backend/backend_requests.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "platform/core/console.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

namespace console = platform::core::console;

boost::asio::awaitable<ServerHealthReport> refresh_server_health(LlmRegistry& registry) {
  const auto snapshot = registry.read([](const LlmRegistryState& state) {
    std::vector<std::pair<std::string, SharedBackend>> pairs;
    for (const auto& [id, server] : state.servers) pairs.emplace_back(id, server.backend);
    return pairs;
  });
  ServerHealthReport report;
  report.total = snapshot.size();
  for (const auto& [id, backend] : snapshot) {
    const bool healthy = backend && (co_await check_backend_health(*backend)).has_value();
    registry.write([&](LlmRegistryState& state) {
      const auto it = state.servers.find(id);
      if (it == state.servers.end()) return;
      AttachedServer& server = it->second;
      // Before its first check, a server whose listing found no answer
      // counts as down: one that answers now is back.
      const bool was = server.healthy.value_or(server.connected);
      const bool lent = server.healthy.value_or(true);
      server.healthy = healthy;
      server.connected = healthy;
      if (healthy) {
        ++report.connected_count;
        if (!was) {
          report.reconnected.push_back(id);
          start_listing_afresh(server);
        }
        if (server.reach == ServerReach::failing) report.unlisted.push_back(id);
      } else {
        server.told_lists_nothing = false;
        if (was) report.disconnected.push_back(id);
      }
      // A server that fails its check lends nothing until it passes again.
      if (lent != healthy) reinstall_catalog(state);
    });
    registry.publish_installed();
  }
  report.any_connected = report.connected_count > 0;
  report.changed = !report.reconnected.empty() || !report.disconnected.empty();
  co_return report;
}

namespace {

// A rebuild beside the monitor (the registry publishes what its answers change).
void start_rebuild(LlmMonitorContext& c, const boost::asio::any_io_executor& executor) {
  c.rebuilds.add(start_catalog_listing(executor, c.registry, c.probe_mode()));
  c.relisted = std::chrono::steady_clock::now();
}

}  // namespace

boost::asio::awaitable<void> llm_monitor_pass(LlmMonitorContext& c) {
  const auto out = [&](std::string_view line) { c.out ? c.out(line) : console::out(line); };
  const auto err = [&](std::string_view line) { c.err ? c.err(line) : console::err(line); };
  if (!c.llm_ready) c.llm_ready = std::make_shared<std::atomic<bool>>(false);
  if (c.registry->attached_server_count() == 0) {
    c.llm_ready->store(false);
    co_return;
  }
  const ServerHealthReport report = co_await refresh_server_health(*c.registry);
  const bool was_ready = c.llm_ready->load();
  c.llm_ready->store(report.any_connected);
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!report.changed && report.any_connected == was_ready) {
    // A server that answers but listed nothing is listed again once an
    // interval, not at every pass.
    if (!report.unlisted.empty() && std::chrono::steady_clock::now() - c.relisted >= c.interval)
      start_rebuild(c, executor);
    co_return;
  }

  for (const std::string& id : report.disconnected) err("⚠️ LLM server disconnected: " + id);
  for (const std::string& id : report.reconnected) out("✅ LLM server connected: " + id);
  start_rebuild(c, executor);
  if (report.any_connected && !was_ready) out("✅ LLM server(s) reconnected");
  if (!report.any_connected)
    out("⚠️ All attached LLM servers are disconnected — cleared local catalog");
}

namespace {

bool any_server_down(const LlmRegistry& registry) {
  return registry.read([](const LlmRegistryState& state) {
    return std::ranges::any_of(state.servers, [](const auto& server) {
      return !server.second.healthy.value_or(server.second.connected);
    });
  });
}

}  // namespace

boost::asio::awaitable<void> monitor_llm_servers(LlmMonitorContext context) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  const auto interval = context.interval;
  auto grid = start + interval;
  auto next = grid;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await llm_monitor_pass(context);
    // The next grid point after now: a long pass gets one late tick at once.
    const auto now = std::chrono::steady_clock::now();
    if (grid <= now) {
      grid += interval;
      if (grid < now) grid = start + ((now - start) / interval) * interval;
    }
    next = grid;
    // A server whose health check fails is asked again soon: its return
    // reaches the networks (through the resync) within seconds.
    if (any_server_down(*context.registry)) next = std::min(grid, now + context.down_recheck);
  }
}

platform::tasks::TaskHandle spawn_llm_monitor(boost::asio::any_io_executor executor,
                                              LlmMonitorContext context) {
  return platform::tasks::spawn_stoppable(executor, "llm monitor", monitor_llm_servers(std::move(context)));
}

}  // namespace zurera
