#pragma once
// Which member serves a swarm request when the command names none: the first
// of the catalogue's provider ranking, with where to dial it and its key.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zurera {

class SwarmNode;

struct SwarmProviderPick {
  std::string peer_id;                     // the member's client peer id
  std::vector<std::string> listen_addrs;   // where to dial it (empty when connected)
  std::optional<std::string> provider_static_pk;  // its advertised key (hex), if any
};

boost::asio::awaitable<std::optional<SwarmProviderPick>> pick_swarm_provider(SwarmNode& node, std::string model);

}  // namespace zurera
