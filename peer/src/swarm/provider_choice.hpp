#pragma once
// Which member of a swarm serves a requested model: the members that offer it
// and accept jobs, ranked by trusted execution, loaded state, round-trip time
// and load, behind them the members that rank behind (their server failed a
// request lately, a request to them stalled), the one whose trouble is
// oldest first.
// Pure functions over what the node knows locally.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "remote_road/provider_standing.hpp"
#include "swarm/peer_catalog.hpp"

namespace zurera {

// A member without a measured round-trip time ranks after every measured one.
inline constexpr std::uint64_t kUnmeasuredRttMs = 9'223'372'036'854'775'807ULL;

// Lower is less busy: when "_status"."loaded" is true the larger of cpu_pct
// and gpu_pct (each only as a non-negative integer, else 0); 25 when it is not
// loaded; 0 without "_status"; plus the GPU's utilisation when the member's
// GPU host is available.
double provider_load_score(const nlohmann::json& model_entry, const PeerCatalogEntry& peer);

// The client peer ids of the members that qualify, best first: not the node
// itself, not blocked, accepting jobs, TEE-capable when TEE is required, and
// offering a model whose "name" is exactly `model` (its first listing counts).
// Stable order by: not ranked behind (remote_road/provider_standing.hpp) first,
// among those ranked behind the oldest trouble first, then TEE first, loaded
// first, smaller round-trip time, smaller score.
std::vector<std::string> rank_swarm_providers(const std::string& model,
                                              const std::vector<PeerCatalogEntry>& entries,
                                              const std::string& own_peer_id,
                                              const std::set<std::string>& blocked,
                                              const std::map<std::string, std::uint64_t>& rtt_ms,
                                              bool tee_required, const ProvidersBehind& ranked_behind);

}  // namespace zurera
