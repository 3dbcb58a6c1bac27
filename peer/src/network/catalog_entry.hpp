#pragma once
// One network catalog entry: a model entry advertised by swarm and cluster
// peers, merged across networks. Entries, peer objects and network objects are
// free JSON objects whose members are kept (and written) in byte order of the key.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zurera {

using Json = nlohmann::json;

// Everything one rebuild learns about one model name. It points into the
// advertised lists, which must outlive it (the rebuild holds their locks).
struct CatalogAggregate {
  std::vector<Json> clusters;  // {"cluster_id", "peer_count", "loaded_count"}, in the order seen
  std::vector<Json> swarms;    // {"swarm_id", "peer_count", "loaded_count"}, in the order seen
  const Json* base = nullptr;  // the richest advertised entry seen so far
  std::uint32_t base_score = 0;
  std::vector<const Json*> peers;                           // merged peers, in order of first sighting
  std::unordered_map<std::string, std::size_t> peer_index;  // peer id to its place in `peers`
};

enum class NetworkKind { cluster, swarm };

// Adds one advertised entry (with a text "name") offered in the network `id`:
// its network object, its richness, its peer objects.
void add_advertised_entry(CatalogAggregate& aggregate, NetworkKind kind, const std::string& id,
                          const Json& entry);

// The entry's "_peers" elements when "_peers" is an array (even an empty one);
// else "_peer" alone when present and not null; else nothing. The pointers
// point into `entry`.
std::vector<const Json*> model_entry_peers(const Json& entry);

// A loaded sighting replaces an unloaded stored one; otherwise the stored one stays.
void merge_catalog_peer(const Json*& stored, const Json& incoming);

// Whether "loaded" is the boolean true.
bool peer_is_loaded(const Json& peer);

// 10 for details.parameter_size, 4 for details.quantization_level (non-empty
// texts), 5 for a positive integer "size", 3 for a non-empty "digest".
std::uint32_t model_entry_detail_score(const Json& entry);

// "cluster", "swarm" or "both" from "_clusters"/"_cluster_id" and
// "_swarms"/"_swarm_id"; nothing when the entry names neither side.
std::optional<std::string_view> network_scope(const Json& entry);

// A counter member read as a non-negative integer; `fallback` otherwise.
std::uint64_t non_negative_member(const Json& object, std::string_view key, std::uint64_t fallback);

// The member when `value` is an object holding it; nullptr otherwise.
const Json* find_member(const Json& value, std::string_view key);
// The member's text when it is a text; nullptr otherwise.
const std::string* text_member(const Json& value, std::string_view key);
// Whether `value` is a non-empty array.
bool non_empty_array(const Json* value);

// The merged entry: the base entry's members with name, _peer, _peers,
// _peer_count, _loaded_count, _clusters, _swarms, _cluster_id, _swarm_id and
// _network_scope set from the aggregate.
Json build_network_catalog_entry(const std::string& name, CatalogAggregate aggregate);

}  // namespace zurera
