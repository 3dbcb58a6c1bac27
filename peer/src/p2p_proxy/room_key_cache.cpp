#include "p2p_proxy/room_key_cache.hpp"

#include "platform/crypto/compare.hpp"

namespace zurera {

namespace crypto = platform::crypto;

namespace {

std::shared_ptr<const RoomKeys> derive_keys(SecretKey32 root) {
  RoomKeyPair pair = derive_room_keypair(root);
  crypto::X25519PrivateKey static_key(pair.secret_key.bytes());
  return std::make_shared<const RoomKeys>(RoomKeys{std::move(root), std::move(pair), std::move(static_key)});
}

// What decides the room secrets of a configuration, to tell when it changed.
std::vector<std::string> memberships_of(const ClientConfig& config) {
  std::vector<std::string> out;
  out.reserve(2 * (config.clusters.size() + config.swarms.size()));
  for (const auto& cluster : config.clusters) {
    out.push_back(cluster.cluster_id);
    out.push_back(cluster.cluster_password ? "p" + *cluster.cluster_password
                                           : "s" + cluster.room_secret.value_or(""));
  }
  for (const auto& swarm : config.swarms) {
    out.push_back(swarm.swarm_id);
    out.push_back(swarm.p2p_token);
  }
  return out;
}

bool same_memberships(const ClientConfig& config, const std::vector<std::string>& seen) {
  std::size_t at = 0;
  auto next = [&](std::string_view text) { return at < seen.size() && seen[at++] == text; };
  for (const auto& cluster : config.clusters) {
    if (!next(cluster.cluster_id)) return false;
    // Both sides of the choice are views: a temporary string (value_or) would
    // leave the view dangling at the end of the statement.
    const std::string_view part = cluster.cluster_password ? std::string_view(*cluster.cluster_password)
                                  : cluster.room_secret    ? std::string_view(*cluster.room_secret)
                                                           : std::string_view();
    if (at >= seen.size() || seen[at].empty() || seen[at][0] != (cluster.cluster_password ? 'p' : 's') ||
        std::string_view(seen[at]).substr(1) != part) {
      return false;
    }
    ++at;
  }
  for (const auto& swarm : config.swarms) {
    if (!next(swarm.swarm_id) || !next(swarm.p2p_token)) return false;
  }
  return at == seen.size();
}

void wipe(std::string& text) {
  crypto::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

}  // namespace

std::shared_ptr<const RoomKeys> RoomKeyCache::keys_for(const ClientConfig& config,
                                                       const std::string& room_id) {
  {
    std::lock_guard lock(mutex_);
    if (!same_memberships(config, memberships_seen_)) retain_locked(config);
  }
  auto secret = room_secret_for(config, room_id);
  if (!secret) return nullptr;
  auto keys = this->keys(room_id, *secret);
  wipe(*secret);
  return keys;
}

std::shared_ptr<const RoomKeys> RoomKeyCache::keys(const std::string& room_id, std::string_view secret) {
  {
    std::lock_guard lock(mutex_);
    auto found = rooms_.find(room_id);
    if (found != rooms_.end() && !found->second.secret.empty() &&
        crypto::constant_time_equal(as_bytes(found->second.secret), as_bytes(secret))) {
      return found->second.keys;
    }
  }
  // Derived outside the lock; two first uses at once derive the same keys.
  auto keys = derive_keys(derive_room_root(secret, room_id));
  std::lock_guard lock(mutex_);
  auto found = rooms_.find(room_id);
  if (found != rooms_.end()) drop_locked(found);
  rooms_.emplace(room_id, Entry{std::string(secret), keys});
  return keys;
}

std::shared_ptr<const RoomKeys> RoomKeyCache::keys_for_root(const std::string& room_id,
                                                            const SecretKey32& root) {
  {
    std::lock_guard lock(mutex_);
    auto found = rooms_.find(room_id);
    if (found != rooms_.end() && crypto::constant_time_equal(found->second.keys->root.view(), root.view())) {
      return found->second.keys;
    }
  }
  auto keys = derive_keys(SecretKey32(root.bytes()));
  std::lock_guard lock(mutex_);
  auto found = rooms_.find(room_id);
  if (found != rooms_.end()) drop_locked(found);
  rooms_.emplace(room_id, Entry{std::string(), keys});
  return keys;
}

void RoomKeyCache::retain(const ClientConfig& config) {
  std::lock_guard lock(mutex_);
  retain_locked(config);
}

void RoomKeyCache::retain_locked(const ClientConfig& config) {
  for (auto entry = rooms_.begin(); entry != rooms_.end();) {
    auto secret = room_secret_for(config, entry->first);
    bool kept = false;
    if (secret) {
      kept = entry->second.secret.empty()
                 ? crypto::constant_time_equal(derive_room_root(*secret, entry->first).view(),
                                               entry->second.keys->root.view())
                 : crypto::constant_time_equal(as_bytes(entry->second.secret), as_bytes(*secret));
      wipe(*secret);
    }
    auto next = std::next(entry);
    if (!kept) drop_locked(entry);
    entry = next;
  }
  for (auto& text : memberships_seen_) wipe(text);
  memberships_seen_ = memberships_of(config);
}

void RoomKeyCache::drop_locked(std::map<std::string, Entry, std::less<>>::iterator entry) {
  wipe(entry->second.secret);
  rooms_.erase(entry);
}

std::size_t RoomKeyCache::size() const {
  std::lock_guard lock(mutex_);
  return rooms_.size();
}

RoomKeyCache& room_key_cache() {
  static RoomKeyCache cache;
  return cache;
}

}  // namespace zurera
