#pragma once
// Network-wide actions on every membership at once.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "config/shared_client_config.hpp"
#include "network/manager_resync.hpp"
#include "platform/core/result.hpp"

namespace zurera {

// Maintenance for the whole peer: accepting_jobs = !paused on every cluster
// membership, then every swarm membership (connected flags untouched), saved
// under the write lock; then both managers are told, cluster manager first.
// A failed save returns its text, keeps the new flags in memory and tells nobody.
// Runs without suspending; coroutines call it directly.
Result<void> set_network_paused(SharedClientConfig& shared, const ManagerResync& resync, bool paused);

// The pause as an awaitable action over shared handles (the thermal guard's
// SetNetworkPaused).
std::function<boost::asio::awaitable<Result<void>>(bool paused)> network_pause_action(
    std::shared_ptr<SharedClientConfig> shared, ManagerResync resync);

}  // namespace zurera
