#pragma once
// What a swarm node takes from the environment (read once, when its manager
// starts) and the periods and bounds of its loop, named in one place.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/libp2p/inbound_limits.hpp"
#include "platform/libp2p/multiaddr.hpp"

namespace zurera {

using namespace std::chrono_literals;

// The compact JSON of a request body may not exceed this: a consumer refuses
// a longer one before it seals or sends anything. It is also the largest
// plaintext of a sealed request.
inline constexpr std::size_t kSwarmRequestBodyLimit = 524'288;
// The rest of a request line (kind, ids, room, path, the ephemeral key and
// nonce as byte arrays, the proof) takes well under this.
inline constexpr std::size_t kRequestLineEnvelope = 4 * 1024;
// Longest request line a node reads: the largest sealed request, whose
// ciphertext (the body and a 16-byte tag) travels as a JSON array of byte
// values, at most four characters a byte ("255,"): just over 2 MiB. A
// plaintext request (encryption off) is shorter. A longer line is refused as
// soon as it passes the limit, without being held.
inline constexpr std::size_t kProxyRequestLineLimit =
    4 * (kSwarmRequestBodyLimit + 16) + kRequestLineEnvelope;
// Longest response line: a whole reply that the inference vault sealed, which
// it hands over in one frame of at most 16 MiB.
inline constexpr std::size_t kProxyResponseLineLimit = 16 * 1024 * 1024;
// What peers that have not proved their membership may make the node hold in
// requests: on one connection, the largest request (a new member's first
// request carries its proof); on all such connections together, eight of
// them (about 16 MiB, however many strangers connect). A member that proved
// itself, and a provider this node sent a request to, are not counted.
inline constexpr std::size_t kUnprovedBytesPerConnection = kProxyRequestLineLimit;
inline constexpr std::size_t kUnprovedBytesTotal = 8 * kProxyRequestLineLimit;
// Items the node's loop may have waiting (events, commands, ticks).
inline constexpr std::size_t kNodeInboxCapacity = 64;
// Capacity of each command channel from the manager to a node.
inline constexpr std::size_t kNodeCommandCapacity = 32;
// The protocol version the node tells through identify.
inline constexpr std::string_view kSwarmProtocolVersion = "/zurera/1.0.0";

struct SwarmNodeSettings {
  platform::libp2p::Multiaddr listen;
  std::optional<std::string> announce_host;
  // Lets addresses learned from other parties be loopback or link-local (tests
  // on one machine); ZURERA_P2P_ALLOW_LOCAL_ADDRS "1" or "true".
  bool allow_local_addresses = false;
  std::chrono::steady_clock::duration catalog_period = 30s;
  std::chrono::steady_clock::duration rendezvous_period = 60s;
  std::chrono::steady_clock::duration presence_period = 15s;
  std::chrono::steady_clock::duration ping_period = 45s;
  // A failed dial of a rendezvous point holds the bootnode redial this long.
  std::chrono::steady_clock::duration bootnode_backoff = 120s;
  // The request-response time-out: a request's answer may take this long.
  std::chrono::steady_clock::duration request_timeout = 600s;
  // A request of this node whose answered reply stays silent this long
  // between its pieces is given up.
  std::chrono::steady_clock::duration proxy_reply_timeout = 5min;
  // What other peers may make the node hold: connections they open, request
  // lines, and requests of peers not yet proved members.
  platform::libp2p::InboundLimits inbound;
  std::size_t request_line_limit = kProxyRequestLineLimit;
  std::size_t unproved_bytes_per_connection = kUnprovedBytesPerConnection;
  std::size_t unproved_bytes_total = kUnprovedBytesTotal;
  // How often the node looks whether the allocator holds more than
  // kHeapTrimThreshold unused; none: never.
  std::optional<std::chrono::steady_clock::duration> heap_trim_period = 10s;

  // ZURERA_P2P_LISTEN_PORT, ZURERA_P2P_ANNOUNCE_HOST, ZURERA_P2P_ALLOW_LOCAL_ADDRS.
  static SwarmNodeSettings from_env();
};

}  // namespace zurera
