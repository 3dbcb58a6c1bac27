#pragma once
// What a swarm node takes from the environment (read once, when its manager
// starts) and the periods and bounds of its loop, named in one place.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/libp2p/multiaddr.hpp"

namespace zurera {

using namespace std::chrono_literals;

// Longest proxy line a node reads: the sidecar frames' cap, so no peer can
// make a node buffer more than this for one message.
inline constexpr std::size_t kProxyLineLimit = 16 * 1024 * 1024;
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
  // A request that waits for its provider to connect fails after this long.
  std::chrono::steady_clock::duration queued_request_timeout = 60s;
  std::chrono::steady_clock::duration request_timeout = 600s;
  // A request of this node whose reply stays silent this long is given up
  // (the local request's own idle bound is the same).
  std::chrono::steady_clock::duration proxy_reply_timeout = 5min;

  // ZURERA_P2P_LISTEN_PORT, ZURERA_P2P_ANNOUNCE_HOST, ZURERA_P2P_ALLOW_LOCAL_ADDRS.
  static SwarmNodeSettings from_env();
};

}  // namespace zurera
