#pragma once
// What the nodes of a manager publish for the rest of the peer core: for each
// swarm whether its node is up (set once its set-up succeeded; the manager
// removes the entry when the node ends) and the node's own view: its libp2p
// peer id, announce addresses, connected peers and round-trip times by peer
// label. Its lock is its own and held only to copy in or out.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zurera {

struct SwarmNodeView {
  bool connected = false;
  std::string local_peer_id;
  std::vector<std::string> announce_addrs;
  std::vector<std::string> connected_peers;  // libp2p peer ids of ordinary peers
  std::map<std::string, std::uint64_t> peer_rtt_ms;
};

class SwarmLinks {
 public:
  // A node whose set-up succeeded enters its view.
  void set_up(const std::string& swarm_id, std::string local_peer_id) {
    std::lock_guard lock(mutex_);
    views_[swarm_id] = SwarmNodeView{.connected = true,
                                     .local_peer_id = std::move(local_peer_id),
                                     .announce_addrs = {},
                                     .connected_peers = {},
                                     .peer_rtt_ms = {}};
  }
  // Changes the swarm's view; nothing once the manager has removed it (a node
  // that is being stopped may still report).
  template <typename F>
  void with(const std::string& swarm_id, F&& fn) {
    std::lock_guard lock(mutex_);
    if (auto found = views_.find(swarm_id); found != views_.end()) std::forward<F>(fn)(found->second);
  }
  void erase(const std::string& swarm_id) {
    std::lock_guard lock(mutex_);
    views_.erase(swarm_id);
  }
  std::optional<SwarmNodeView> view(const std::string& swarm_id) const {
    std::lock_guard lock(mutex_);
    auto found = views_.find(swarm_id);
    if (found == views_.end()) return std::nullopt;
    return found->second;
  }
  bool connected(const std::string& swarm_id) const {
    auto found = view(swarm_id);
    return found && found->connected;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SwarmNodeView> views_;
};

}  // namespace zurera
