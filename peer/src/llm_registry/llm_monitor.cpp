#include "llm_registry/llm_monitor.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "llm_backend/backend_requests.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/side_by_side.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

namespace console = platform::core::console;

namespace {

struct CheckedServer {
  std::string id;
  SharedBackend backend;
  // Its models are in the catalogue: a check that times out is asked again
  // before it takes them out.
  bool lends = false;
};

// What one server's check found, for the pass's report.
struct CheckOutcome {
  bool registered = false;  // still registered when its health was written
  bool healthy = false;
  bool reconnected = false;
  bool disconnected = false;
  bool unlisted = false;
};

// Whether the server answers: its check passes, or it answered anything since
// the check began (a chat or a listing while the check waited). A check of a
// lending server that timed out is asked again at once, for at most
// kHealthConfirmBound: sent during a short stall, it may end after the server
// answers again.
boost::asio::awaitable<bool> server_answers(const LlmBackend& backend, bool lends) {
  const auto began = AnswerClock::Clock::now();
  const auto checked = co_await check_backend_health(backend);
  if (checked || backend.answers->answered_since(began)) co_return true;
  if (!lends || !checked.error().timed_out) co_return false;
  const auto again = co_await check_backend_health(backend, kHealthConfirmBound);
  co_return again.has_value() || backend.answers->answered_since(began);
}

// Checks one server and writes its health under a short write lock, with the
// catalogue installed afresh (and published) when the server starts or stops
// lending.
boost::asio::awaitable<void> check_server(LlmRegistry& registry, const CheckedServer& checked,
                                          CheckOutcome& outcome) {
  const bool healthy = checked.backend && co_await server_answers(*checked.backend, checked.lends);
  registry.write([&](LlmRegistryState& state) {
    const auto it = state.servers.find(checked.id);
    if (it == state.servers.end()) return;
    AttachedServer& server = it->second;
    outcome.registered = true;
    outcome.healthy = healthy;
    // Before its first check, a server whose listing found no answer
    // counts as down: one that answers now is back.
    const bool was = server.healthy.value_or(server.connected);
    const bool lent = server.healthy.value_or(true);
    server.healthy = healthy;
    server.connected = healthy;
    if (healthy) {
      if (!was) {
        outcome.reconnected = true;
        start_listing_afresh(server);
      }
      outcome.unlisted = server.reach == ServerReach::failing;
    } else {
      server.told_lists_nothing = false;
      outcome.disconnected = was;
    }
    // A server that fails its check lends nothing until it passes again.
    if (lent != healthy) reinstall_catalog(state);
  });
  registry.publish_installed();
}

}  // namespace

boost::asio::awaitable<ServerHealthReport> refresh_server_health(LlmRegistry& registry) {
  const auto snapshot = registry.read([](const LlmRegistryState& state) {
    std::vector<CheckedServer> servers;
    for (const auto& [id, server] : state.servers) servers.push_back({id, server.backend, lends(server)});
    return servers;
  });
  std::vector<CheckOutcome> outcomes(snapshot.size());
  std::vector<boost::asio::awaitable<void>> checks;
  for (std::size_t i = 0; i < snapshot.size(); ++i)
    checks.push_back(check_server(registry, snapshot[i], outcomes[i]));
  co_await platform::runtime::run_side_by_side(std::move(checks));
  ServerHealthReport report;
  report.total = snapshot.size();
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const CheckOutcome& outcome = outcomes[i];
    if (!outcome.registered) continue;
    if (outcome.healthy) ++report.connected_count;
    if (outcome.reconnected) report.reconnected.push_back(snapshot[i].id);
    if (outcome.disconnected) report.disconnected.push_back(snapshot[i].id);
    if (outcome.unlisted) report.unlisted.push_back(snapshot[i].id);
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
