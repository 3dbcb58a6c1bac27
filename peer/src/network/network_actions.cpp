#include "network/network_actions.hpp"

#include <mutex>

#include "config/client_config_file.hpp"

namespace zurera {

Result<void> set_network_paused(SharedClientConfig& shared, const ManagerResync& resync, bool paused) {
  {
    std::unique_lock lock(shared.lock);
    for (auto& membership : shared.config.clusters) membership.accepting_jobs = !paused;
    for (auto& membership : shared.config.swarms) membership.accepting_jobs = !paused;
    if (auto saved = save_client_config(shared.config); !saved) return fail(saved.error());
  }
  notify_managers(resync);
  return {};
}

namespace {

boost::asio::awaitable<Result<void>> pause_network(std::shared_ptr<SharedClientConfig> shared, ManagerResync resync,
                                                   bool paused) {
  co_return set_network_paused(*shared, resync, paused);
}

}  // namespace

std::function<boost::asio::awaitable<Result<void>>(bool paused)> network_pause_action(
    std::shared_ptr<SharedClientConfig> shared, ManagerResync resync) {
  return [shared = std::move(shared), resync = std::move(resync)](bool paused) {
    return pause_network(shared, resync, paused);
  };
}

}  // namespace zurera
