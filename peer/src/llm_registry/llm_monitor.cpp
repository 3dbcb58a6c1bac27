#include "llm_registry/llm_monitor.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "llm_backend/backend_requests.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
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
  std::string account;
};

using Clock = AnswerClock::Clock;

// Whether the server answers, and how its check went (which requests, what
// they got, how long they waited). It answers when its check passes, or when
// it answered anything since the check began (a chat, a reply still flowing,
// a listing). A check of a lending server that timed out is asked again at
// once, for at most kHealthConfirmBound: sent during a short stall, it may
// end after the server answers again.
struct CheckVerdict {
  bool answers = false;
  std::string account;
};

boost::asio::awaitable<CheckVerdict> server_answers(const LlmBackend& backend, bool lends) {
  const auto began = Clock::now();
  const auto checked = co_await check_backend_health(backend);
  std::string account = "its health check (" + std::string(health_check_requests(backend)) + ")";
  if (checked)
    co_return CheckVerdict{true,
                           account + " answered in " + platform::core::seconds_text(Clock::now() - began)};
  account +=
      " failed after " + platform::core::seconds_text(Clock::now() - began) + " (" + checked.error() + ")";
  const std::string meanwhile = ", but the server answered other requests meanwhile";
  if (backend.answers->answered_since(began)) co_return CheckVerdict{true, account + meanwhile};
  if (!lends || !checked.error().timed_out) co_return CheckVerdict{false, account};
  const auto asked_again = Clock::now();
  const auto again = co_await check_backend_health(backend, kHealthConfirmBound);
  if (again) {
    co_return CheckVerdict{true, account + "; asked again, it answered in " +
                                     platform::core::seconds_text(Clock::now() - asked_again)};
  }
  account += "; asked again, it failed after " + platform::core::seconds_text(Clock::now() - asked_again) +
             " (" + again.error() + ")";
  if (backend.answers->answered_since(began)) co_return CheckVerdict{true, account + meanwhile};
  co_return CheckVerdict{false, account + "; nothing it was sent answered in the " +
                                    platform::core::seconds_text(Clock::now() - began) +
                                    " since the check began"};
}

// Checks one server and writes its health under a short write lock, with the
// catalogue installed afresh (and published) when the server starts or stops
// lending.
boost::asio::awaitable<void> check_server(LlmRegistry& registry, const CheckedServer& checked,
                                          CheckOutcome& outcome) {
  CheckVerdict verdict{false, "it has no client"};
  if (checked.backend) verdict = co_await server_answers(*checked.backend, checked.lends);
  const bool healthy = verdict.answers;
  outcome.account = std::move(verdict.account);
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
    if (outcome.reconnected || outcome.disconnected) report.accounts[snapshot[i].id] = outcome.account;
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

  for (const std::string& id : report.disconnected) {
    err("⚠️ LLM server disconnected: " + id);
    err("⚠️ LLM server " + id + " lends nothing until it answers again: " + report.accounts.at(id));
  }
  for (const std::string& id : report.reconnected) {
    out("✅ LLM server connected: " + id);
    out("✅ LLM server " + id + " answers again: " + report.accounts.at(id));
  }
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
