#pragma once
// Which member serves a swarm request when the command names none: the first
// of the catalogue's provider ranking, with where to dial it and its key (the
// others follow, for a request the first refuses before running any of it).
// What the ranking needs of the node is copied on its loop; the blocked peers
// are read from the store afterwards, by whoever awaits the pick (a task of
// the node's, never its loop).
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "remote_road/provider_standing.hpp"
#include "swarm/peer_catalog.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

struct SwarmProviderPick {
  std::string peer_id;                            // the member's client peer id
  std::vector<std::string> listen_addrs;          // where to dial it (empty when connected)
  std::optional<std::string> provider_static_pk;  // its advertised key (hex), if any
};

// What the ranking needs of a node.
struct ProviderChoiceInputs {
  std::string own_peer_id;
  std::vector<PeerCatalogEntry> entries;
  // By entry: every client peer id its sender announced (a block of any holds for all).
  std::map<std::string, std::set<std::string>> claims;
  std::map<std::string, std::uint64_t> rtt_ms;
  bool tee_required = false;
  // The members whose server failed a request lately, or to whom a request
  // has stalled, with the time of their latest trouble
  // (remote_road/provider_standing.hpp).
  ProvidersBehind ranked_behind;
};

// The members that could serve `model`, best first (rank_swarm_providers),
// blocked ones left out (a failing store blocks nobody).
boost::asio::awaitable<std::vector<std::string>> rank_swarm_members(TxDb db, ProviderChoiceInputs inputs,
                                                                    std::string model);

// The same members with where to dial each and its key, best first.
boost::asio::awaitable<std::vector<SwarmProviderPick>> rank_swarm_picks(TxDb db, ProviderChoiceInputs inputs,
                                                                        std::string model);

}  // namespace zurera
