/*
 * Guards two maps keyed by cluster id with one mutex and hands out copies, so callers can go
 * through them without the lock.
 */
#include "lobby_session/lobby_links.hpp"

namespace zurera {

void LobbyLinks::set_connected(const std::string& cluster_id, bool connected) {
  std::lock_guard lock(mutex_);
  connected_[cluster_id] = connected;
  // Registration makes the old reason obsolete; a disconnect leaves it in place.
  if (connected) errors_.erase(cluster_id);
}

void LobbyLinks::set_error(const std::string& cluster_id, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // An empty optional is stored as an entry, not treated as a removal.
  errors_[cluster_id] = std::move(error);
}

void LobbyLinks::forget(const std::string& cluster_id) {
  std::lock_guard lock(mutex_);
  connected_.erase(cluster_id);
  errors_.erase(cluster_id);
}

std::unordered_map<std::string, bool> LobbyLinks::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::unordered_map<std::string, std::optional<std::string>> LobbyLinks::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace zurera
