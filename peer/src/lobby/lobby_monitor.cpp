/*
 * Probes the lobby in an endless loop and reports each outcome through the links it was given. A
 * pass fetches the address, awaits one probe, stores the result and then sleeps until the next
 * point of a fixed time grid. The steps run one after another in one coroutine, so its probes
 * never overlap.
 */
#include "lobby/lobby_monitor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/lobby_url.hpp"
#include "platform/core/interval_tick.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

boost::asio::awaitable<bool> probe_lobby(const http::Client& client, std::string lobby_host,
                                         std::chrono::milliseconds timeout) {
  http::ClientRequest request;
  request.url = lobby_http_url(lobby_host, kLobbyProbePath);
  request.timeout = timeout;
  auto reply = co_await client.send(std::move(request));
  // A request that got no reply and a reply with a failing status both give the same false.
  co_return reply && reply->ok();
}

Clock::time_point next_lobby_probe_tick(Clock::time_point start, Clock::time_point now,
                                        std::chrono::milliseconds interval) {
  return platform::core::next_interval_tick(start, now, interval);
}

boost::asio::awaitable<void> run_lobby_monitor(http::Client client, LobbyMonitorLinks links,
                                               LobbyMonitorTiming timing) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Taken once, before the loop: the ticks are all computed from this origin, so probe durations
  // do not add up to drift.
  const auto start = Clock::now();
  for (;;) {
    const std::string host = co_await links.lobby_host();
    const bool reachable = co_await probe_lobby(client, host, timing.probe_timeout);
    co_await links.set_lobby_connected(reachable);
    // The clock is read after the probe: with 15 s ticks, a cycle that ends at 16 s waits until 30
    // s.
    timer.expires_at(next_lobby_probe_tick(start, Clock::now(), timing.interval));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

platform::tasks::TaskHandle spawn_lobby_monitor(boost::asio::any_io_executor executor, http::Client client,
                                                LobbyMonitorLinks links, LobbyMonitorTiming timing) {
  return platform::tasks::spawn_stoppable(executor, "lobby monitor",
                                          run_lobby_monitor(std::move(client), std::move(links), timing));
}

}  // namespace zurera
