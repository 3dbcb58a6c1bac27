#pragma once
// The requester's proof that it holds the room secret: {peer_id, timestamp, mac}.
#include <cstdint>
#include <string>

#include "platform/json/fwd.hpp"

namespace zurera {

struct ProxyAuthProof {
  std::string peer_id;
  std::uint64_t timestamp = 0;  // UNIX seconds
  std::string mac;              // 64 lower-case hex digits of an HMAC-SHA256
  bool operator==(const ProxyAuthProof&) const = default;
};

// Object {peer_id, timestamp, mac} or the array of the three.
const platform::json::Record<ProxyAuthProof>& json_record(platform::json::For<ProxyAuthProof>);

}  // namespace zurera
