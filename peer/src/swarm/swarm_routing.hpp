#pragma once
// Which swarm a proxy command for a model goes to when it names none: the
// swarm whose advertised entry for the model counts the most peers.
#include <optional>
#include <string>

#include "network/catalog_merge.hpp"

namespace zurera {

// Over every swarm's list, the entries whose "name" is `model` byte for byte:
// an entry's count is its "_peer_count" when that is written as a
// non-negative integer, else 1. The first entry met wins ties. None without
// a matching entry.
std::optional<std::string> choose_swarm_for_model(const ModelLists& swarm_models, const std::string& model);

}  // namespace zurera
