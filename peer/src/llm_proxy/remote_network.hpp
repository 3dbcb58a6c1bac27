#pragma once
// Which peer network serves a model that no attached server holds: a swarm or
// a cluster that the merged network catalogue names for it, chosen by the
// configured network scope. Pure functions over a borrowed catalogue; the
// caller holds the lock of the record that owns it.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_config.hpp"

namespace zurera {

enum class RemoteNetwork { cluster, swarm };

// "Cluster" or "Swarm".
std::string_view remote_network_label(RemoteNetwork network);
// "Cluster", "Swarm" or "Both".
std::string_view network_scope_label(NetworkScope scope);

// The first entry whose text "name" equals the model, or equals it once a
// trailing ".gguf" is removed from both; nullptr when none matches.
const nlohmann::json* find_network_entry(const std::vector<nlohmann::json>& catalog, std::string_view model);

// "_swarm_id"; else the "swarm_id" of the "_swarms" element with the highest
// "peer_count" (the later one on a tie). Only a text counts.
std::optional<std::string> pick_swarm_for_model(const std::vector<nlohmann::json>& catalog,
                                                std::string_view model);
// "_cluster_id"; else the best "_clusters" element's "cluster_id"; else "_room_id".
std::optional<std::string> pick_cluster_for_model(const std::vector<nlohmann::json>& catalog,
                                                  std::string_view model);

// Cluster scope: a cluster; swarm scope: a swarm; both: a swarm, else a cluster.
std::optional<RemoteNetwork> choose_remote_network(const std::vector<nlohmann::json>& catalog,
                                                   std::string_view model, NetworkScope scope);

// A network entry with a text name not yet in `listed`.
bool keep_unlisted_network_entry(const std::set<std::string, std::less<>>& listed,
                                 const nlohmann::json& entry);
// A network entry with a text name the user has not hidden.
bool visible_network_entry(const std::set<std::string, std::less<>>& hidden, const nlohmann::json& entry);

}  // namespace zurera
