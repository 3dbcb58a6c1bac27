#include "network/network_actions.hpp"

#include "config/client_config_file.hpp"
#include "platform/runtime/run_blocking.hpp"

namespace zurera {

Result<void> set_network_paused(SharedClientConfig& shared, const ManagerResync& resync, bool paused) {
  auto saved = shared.update([&](ClientConfig& config) {
    for (auto& membership : config.clusters) membership.accepting_jobs = !paused;
    for (auto& membership : config.swarms) membership.accepting_jobs = !paused;
    return save_client_config(config);
  });
  if (!saved) return fail(saved.error());
  notify_managers(resync);
  return {};
}

namespace {

boost::asio::awaitable<Result<void>> pause_network(std::shared_ptr<SharedClientConfig> shared, ManagerResync resync,
                                                   boost::asio::any_io_executor blocking, bool paused) {
  // The file is written under the configuration's lock: on the blocking pool,
  // so the caller's loop never waits on the disk.
  auto job = [shared = std::move(shared), resync = std::move(resync), paused] {
    return set_network_paused(*shared, resync, paused);
  };
  co_return co_await platform::runtime::run_blocking(std::move(blocking), std::move(job));
}

}  // namespace

std::function<boost::asio::awaitable<Result<void>>(bool paused)> network_pause_action(
    std::shared_ptr<SharedClientConfig> shared, ManagerResync resync, boost::asio::any_io_executor blocking) {
  return [shared = std::move(shared), resync = std::move(resync), blocking = std::move(blocking)](bool paused) {
    return pause_network(shared, resync, blocking, paused);
  };
}

}  // namespace zurera
