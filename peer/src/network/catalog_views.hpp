#pragma once
// The network catalog entry in the shapes the local proxy's model routes need:
// OpenAI model annotations, an Ollama /api/tags element and an /api/show reply.
// Pure: a member missing or of another type falls back to a fixed default.
#include <string>
#include <string_view>

#include "network/catalog_entry.hpp"

namespace zurera {

inline constexpr std::string_view kZeroDigest =
    "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// Sets "name" (when a text), the network annotations the entry has
// (_status, _peer, _peers, _peer_count, _loaded_count, _clusters, _swarms,
// _cluster_id, _swarm_id, copied whatever their type) and "_network_scope".
void copy_network_annotations(Json& target, const Json& entry);

// The name's tag ("8b" of "llama3:8b") as a parameter size ("8B"), or "".
std::string derived_parameter_size(std::string_view name);

// One element of an Ollama /api/tags "models" list.
Json network_model_tags_entry(const Json& entry);

// The /api/show reply: the entry's own non-null "_show_info" unchanged, else
// one built from the tags entry.
Json network_model_show(const Json& entry);

}  // namespace zurera
