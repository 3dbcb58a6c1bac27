#pragma once
// Per cluster: whether its lobby session is registered with the lobby, and
// the last reason a session could not be opened. Shared by every session;
// the lock is held only for a copy or a change.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zurera {

class LobbyLinks {
 public:
  void set_connected(const std::string& cluster_id, bool connected);
  void set_error(const std::string& cluster_id, std::optional<std::string> error);
  void forget(const std::string& cluster_id);
  std::unordered_map<std::string, bool> connected() const;
  std::unordered_map<std::string, std::optional<std::string>> errors() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool> connected_;
  std::unordered_map<std::string, std::optional<std::string>> errors_;
};

}  // namespace zurera
