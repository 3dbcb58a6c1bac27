/*
 * Writes one pause flag into every membership, saves the configuration and then wakes the
 * managers; a wrapper offers the same step as an awaitable callback.
 */
#include "network/network_actions.hpp"

#include "config/client_config_file.hpp"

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

// Takes its arguments by value so that the coroutine frame owns them: the body starts only when
// awaited, by which time the callback that made it may be gone.
boost::asio::awaitable<Result<void>> pause_network(std::shared_ptr<SharedClientConfig> shared,
                                                   ManagerResync resync, bool paused) {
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
