/*
 * Looks up a model in the network catalogue and reads from its entry the id of a swarm or cluster
 * that serves it. choose_remote_network runs both pickers but uses only whether each found an id;
 * the caller runs the chosen picker again for the id itself, so both calls must see the same
 * unchanged catalogue. The last two functions filter entries by name for the model lists.
 */
#include "llm_proxy/remote_network.hpp"

#include "network/catalog_entry.hpp"

namespace zurera {

using nlohmann::json;

namespace {

constexpr std::string_view kGgufSuffix = ".gguf";

// Removes one suffix, in lower case only: "m.gguf" becomes "m", "m.GGUF" stays whole. The result
// borrows from the argument.
std::string_view without_gguf(std::string_view name) {
  if (name.ends_with(kGgufSuffix)) name.remove_suffix(kGgufSuffix.size());
  return name;
}

std::optional<std::string> text_of(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The element of the array with the highest "peer_count" (a later element wins
// a tie; a count that is no non-negative integer is 0); nullptr when the member
// is no array or is empty.
const json* busiest_network(const json& entry, std::string_view array_key) {
  const json* list = find_member(entry, array_key);
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  const json* best = nullptr;
  std::uint64_t best_count = 0;
  for (const json& element : *list) {
    const std::uint64_t count = non_negative_member(element, "peer_count", 0);
    // Counts of 3, 7 and 7 select the third element. A lone element with no usable count is still
    // chosen, with 0.
    if (best == nullptr || count >= best_count) {
      best = &element;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

std::string_view remote_network_label(RemoteNetwork network) {
  return network == RemoteNetwork::cluster ? "Cluster" : "Swarm";
}

std::string_view network_scope_label(NetworkScope scope) {
  switch (scope) {
    case NetworkScope::cluster:
      return "Cluster";
    case NetworkScope::swarm:
      return "Swarm";
    case NetworkScope::both:
      return "Both";
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so a
  // compiler can warn when a new scope is not handled.
  return "Both";
}

// Catalogue order decides, not closeness of the match: for "m.gguf", an earlier entry "m" is
// returned before a later "m.gguf". The pointer refers into the catalogue and must not outlive the
// lock that guards it.
const json* find_network_entry(const std::vector<json>& catalog, std::string_view model) {
  const std::string_view model_stem = without_gguf(model);
  for (const json& entry : catalog) {
    const std::string* name = text_member(entry, "name");
    if (name == nullptr) continue;
    if (*name == model || without_gguf(*name) == model_stem) return &entry;
  }
  return nullptr;
}

std::optional<std::string> pick_swarm_for_model(const std::vector<json>& catalog, std::string_view model) {
  const json* entry = find_network_entry(catalog, model);
  if (entry == nullptr) return std::nullopt;
  // A "_swarm_id" that is present settles the matter: if it is not text the answer is none, and
  // "_swarms" is not tried.
  if (const json* id = find_member(*entry, "_swarm_id")) return text_of(*id);
  const json* best = busiest_network(*entry, "_swarms");
  if (best == nullptr) return std::nullopt;
  const json* id = find_member(*best, "swarm_id");
  return id != nullptr ? text_of(*id) : std::nullopt;
}

// Each fallback applies only when the member before it is absent. A "_cluster_id" or "cluster_id"
// that is present but not text ends the search with none, so "_room_id" is not reached.
std::optional<std::string> pick_cluster_for_model(const std::vector<json>& catalog, std::string_view model) {
  const json* entry = find_network_entry(catalog, model);
  if (entry == nullptr) return std::nullopt;
  if (const json* id = find_member(*entry, "_cluster_id")) return text_of(*id);
  if (const json* best = busiest_network(*entry, "_clusters")) {
    if (const json* id = find_member(*best, "cluster_id")) return text_of(*id);
  }
  const json* room = find_member(*entry, "_room_id");
  return room != nullptr ? text_of(*room) : std::nullopt;
}

std::optional<RemoteNetwork> choose_remote_network(const std::vector<json>& catalog, std::string_view model,
                                                   NetworkScope scope) {
  // An entry without a usable id counts as no network at all, so a model may be in the catalogue
  // and still give none.
  const bool cluster = pick_cluster_for_model(catalog, model).has_value();
  const bool swarm = pick_swarm_for_model(catalog, model).has_value();
  switch (scope) {
    case NetworkScope::cluster:
      if (cluster) return RemoteNetwork::cluster;
      break;
    case NetworkScope::swarm:
      if (swarm) return RemoteNetwork::swarm;
      break;
    case NetworkScope::both:
      if (swarm) return RemoteNetwork::swarm;
      if (cluster) return RemoteNetwork::cluster;
      break;
  }
  return std::nullopt;
}

// Names are compared exactly, unlike in find_network_entry: a listed "m" does not hold back an
// entry "m.gguf".
bool keep_unlisted_network_entry(const std::set<std::string, std::less<>>& listed, const json& entry) {
  const std::string* name = text_member(entry, "name");
  return name != nullptr && !listed.contains(*name);
}

// The same test with another set: here the names are those to hide instead of those already
// listed.
bool visible_network_entry(const std::set<std::string, std::less<>>& hidden, const json& entry) {
  return keep_unlisted_network_entry(hidden, entry);
}

}  // namespace zurera
