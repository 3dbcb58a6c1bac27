#pragma once
// The chat tab's model list: the models of the attached LLM servers and those
// that peers advertise, one record per name (a local model wins), embedding-only
// models left out, sorted by name in byte order.
#include <optional>
#include <string>
#include <vector>

#include "network/catalog_entry.hpp"
#include "platform/json/fwd.hpp"

namespace zurera {

struct ChatModelEntry {
  std::string name;
  std::string location;      // "local" or "remote"
  std::string source_kind;   // a server kind word, "local", "cluster", "swarm" or "network"
  std::string source_label;  // server label or kind, cluster or swarm name or id, or "Network"
  std::optional<bool> loaded;

  bool operator==(const ChatModelEntry&) const = default;
};

// One configured LLM server as the chat list needs it.
struct ChatServerRecord {
  std::string id;
  std::string kind;
  std::optional<std::string> label;
};

std::vector<ChatModelEntry> build_chat_model_list(const std::vector<Json>& local_entries,
                                                  const std::vector<Json>& network_entries,
                                                  const std::vector<ChatServerRecord>& servers);

// JSON form: name, location, source_kind, source_label, loaded (left out when unknown).
const platform::json::Record<ChatModelEntry>& json_record(platform::json::For<ChatModelEntry>);

}  // namespace zurera
