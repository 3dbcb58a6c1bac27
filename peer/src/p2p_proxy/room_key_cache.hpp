#pragma once
// The room roots and static pairs of this process, derived once per room and
// secret: the request paths ask for them on every sealed request, and the
// static pair costs an X25519 base multiplication. One entry per room id; a
// different secret (a changed password) replaces it, and a room whose secret
// the configuration no longer gives (a left membership, a changed password)
// is dropped by retain(). Every lookup with a configuration retains by it
// when its memberships differ from the last ones seen. Keys are wiped when
// their last holder drops them.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_config.hpp"
#include "p2p_proxy/room_keys.hpp"

namespace zurera {

struct RoomKeys {
  SecretKey32 root;
  RoomKeyPair pair;
  // The pair's secret, loaded for the agreements of the requests it opens.
  platform::crypto::X25519PrivateKey static_key;
};

class RoomKeyCache {
 public:
  // The keys of the room under the secret the configuration gives for it;
  // none when it gives none.
  std::shared_ptr<const RoomKeys> keys_for(const ClientConfig& config, const std::string& room_id);
  // The keys of the room under this secret.
  std::shared_ptr<const RoomKeys> keys(const std::string& room_id, std::string_view secret);
  // The keys of the room whose root was derived elsewhere.
  std::shared_ptr<const RoomKeys> keys_for_root(const std::string& room_id, const SecretKey32& root);

  // Drops every room whose keys the configuration no longer gives.
  void retain(const ClientConfig& config);
  std::size_t size() const;

 private:
  struct Entry {
    std::string secret;  // empty when the entry was made from a root
    std::shared_ptr<const RoomKeys> keys;
  };
  void retain_locked(const ClientConfig& config);
  void drop_locked(std::map<std::string, Entry, std::less<>>::iterator entry);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> rooms_;
  // The memberships (id and secret part) of the last configuration retained by.
  std::vector<std::string> memberships_seen_;
};

// The one cache of the process.
RoomKeyCache& room_key_cache();

}  // namespace zurera
