#include "swarm/provider_choice.hpp"

#include <algorithm>
#include <cmath>

#include "platform/json/json_value.hpp"

namespace zurera {

namespace {

struct Candidate {
  std::string peer_id;
  std::uint64_t rtt_ms = kUnmeasuredRttMs;
  // When it ranks behind: the time of its latest trouble.
  std::optional<std::chrono::steady_clock::time_point> behind_since;
  bool tee = false;
  bool loaded = false;
  double score = 0;
};

bool is_true(const nlohmann::json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

double percentage(const nlohmann::json& status, std::string_view key) {
  const nlohmann::json* member = json_member(status, key);
  return member ? static_cast<double>(json_u64(*member).value_or(0)) : 0.0;
}

const nlohmann::json* first_listing(const PeerCatalogEntry& entry, const std::string& model) {
  for (const auto& listed : entry.models) {
    const std::string* name = json_text_member(listed, "name");
    if (name && *name == model) return &listed;
  }
  return nullptr;
}

// Whether `a` ranks before `b`; a score that is not a number ties.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.behind_since.has_value() != b.behind_since.has_value()) return b.behind_since.has_value();
  if (a.behind_since && *a.behind_since != *b.behind_since) return *a.behind_since < *b.behind_since;
  if (a.tee != b.tee) return a.tee;
  if (a.loaded != b.loaded) return a.loaded;
  if (a.rtt_ms != b.rtt_ms) return a.rtt_ms < b.rtt_ms;
  if (std::isnan(a.score) || std::isnan(b.score)) return false;
  return a.score < b.score;
}

}  // namespace

double provider_load_score(const nlohmann::json& model_entry, const PeerCatalogEntry& peer) {
  double base = 0;
  if (const nlohmann::json* status = json_member(model_entry, "_status")) {
    base = is_true(json_member(*status, "loaded"))
               ? std::max(percentage(*status, "cpu_pct"), percentage(*status, "gpu_pct"))
               : 25.0;
  }
  if (peer.gpu_host && peer.gpu_host->available) base += static_cast<double>(peer.gpu_host->utilization_pct);
  return base;
}

std::vector<std::string> rank_swarm_providers(const std::string& model,
                                              const std::vector<PeerCatalogEntry>& entries,
                                              const std::string& own_peer_id,
                                              const std::set<std::string>& blocked,
                                              const std::map<std::string, std::uint64_t>& rtt_ms,
                                              bool tee_required, const ProvidersBehind& ranked_behind) {
  std::vector<Candidate> candidates;
  for (const auto& entry : entries) {
    if (entry.peer_id == own_peer_id || blocked.contains(entry.peer_id)) continue;
    if (!entry.accepting_jobs || (tee_required && !entry.tee_capable)) continue;
    const nlohmann::json* listing = first_listing(entry, model);
    if (!listing) continue;
    Candidate candidate;
    candidate.peer_id = entry.peer_id;
    if (auto rtt = rtt_ms.find(entry.peer_id); rtt != rtt_ms.end()) candidate.rtt_ms = rtt->second;
    if (auto behind = ranked_behind.find(entry.peer_id); behind != ranked_behind.end())
      candidate.behind_since = behind->second;
    candidate.tee = entry.tee_capable || entry.trust_level == "tee_gpu";
    const nlohmann::json* status = json_member(*listing, "_status");
    candidate.loaded = status && is_true(json_member(*status, "loaded"));
    candidate.score = provider_load_score(*listing, entry);
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(), ranks_before);
  std::vector<std::string> ranked;
  ranked.reserve(candidates.size());
  for (auto& candidate : candidates) ranked.push_back(std::move(candidate.peer_id));
  return ranked;
}

}  // namespace zurera
