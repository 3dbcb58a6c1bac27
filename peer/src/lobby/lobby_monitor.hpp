#pragma once
// The lobby monitor: a task that asks the lobby every 15 s whether it answers
// (GET /api/public/clusters, 3 s at most) and records the outcome in the
// lobby-connected flag of the shared peer state. It never reconnects,
// re-registers or logs, and runs until it is stopped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "platform/http/client.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera {

inline constexpr std::chrono::seconds kLobbyMonitorInterval{15};
inline constexpr std::chrono::seconds kLobbyProbeTimeout{3};
inline constexpr std::string_view kLobbyProbePath = "/api/public/clusters";

struct LobbyMonitorTiming {
  std::chrono::milliseconds interval = kLobbyMonitorInterval;
  std::chrono::milliseconds probe_timeout = kLobbyProbeTimeout;
};

// Where the monitor reads and writes: the configured lobby address (copied
// under the configuration's read lock each cycle, so a changed address takes
// effect at the next cycle) and the flag (stored under the peer state's
// mutex). Neither may hold its lock past its own return.
struct LobbyMonitorLinks {
  std::function<boost::asio::awaitable<std::string>()> lobby_host;
  std::function<boost::asio::awaitable<void>(bool)> set_lobby_connected;
};

// One probe: true when GET {lobby}/api/public/clusters answers 2xx within the
// time-out (which replaces the client's own for this request). The body is
// not read. The client status runs the same probe.
boost::asio::awaitable<bool> probe_lobby(const platform::http::Client& client, std::string lobby_host,
                                         std::chrono::milliseconds timeout = kLobbyProbeTimeout);

// The tick after `now` on the grid start + k * interval (k >= 1; the
// platform::core::next_interval_tick): a cycle that overran one or more periods
// resumes on the grid and missed cycles are not made up.
std::chrono::steady_clock::time_point next_lobby_probe_tick(std::chrono::steady_clock::time_point start,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::milliseconds interval);

// The loop itself; the first probe runs at once.
boost::asio::awaitable<void> run_lobby_monitor(platform::http::Client client, LobbyMonitorLinks links,
                                               LobbyMonitorTiming timing = LobbyMonitorTiming());

// Starts run_lobby_monitor as a stoppable task of its own and returns its handle at once.
platform::tasks::TaskHandle spawn_lobby_monitor(boost::asio::any_io_executor executor,
                                                platform::http::Client client, LobbyMonitorLinks links,
                                                LobbyMonitorTiming timing = {});

}  // namespace zurera
