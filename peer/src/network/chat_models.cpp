#include "network/chat_models.hpp"

#include <algorithm>
#include <unordered_map>

#include "llm_backend/model_capabilities.hpp"
#include "platform/core/case_mapping.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace {

// The entry's non-empty text "name", unless the entry is embedding-only.
const std::string* chat_model_name(const Json& entry) {
  const std::string* name = text_member(entry, "name");
  if (!name || name->empty()) return nullptr;
  const Json* source = nullptr;
  if (const Json* show = find_member(entry, "_show_info");
      show && show->is_object() && show->contains("capabilities")) {
    source = show;
  } else if (find_member(entry, "capabilities")) {
    source = &entry;
  }
  if (source && is_embedding_only_model(*source)) return nullptr;
  return name;
}

std::optional<bool> loaded_state(const Json& entry) {
  const Json* status = find_member(entry, "_status");
  const Json* loaded = status ? find_member(*status, "loaded") : nullptr;
  if (loaded && loaded->is_boolean()) return loaded->get<bool>();
  return std::nullopt;
}

const ChatServerRecord* find_server(const std::vector<ChatServerRecord>& servers, const std::string& id) {
  auto it =
      std::find_if(servers.begin(), servers.end(), [&](const ChatServerRecord& s) { return s.id == id; });
  return it == servers.end() ? nullptr : &*it;
}

ChatModelEntry local_record(const std::string& name, const Json& entry,
                            const std::vector<ChatServerRecord>& servers) {
  ChatModelEntry record;
  record.name = name;
  record.loaded = loaded_state(entry);
  const std::string* kind = text_member(entry, "_source_kind");
  record.source_kind = kind ? *kind : "local";
  std::string lower = platform::core::ascii_lower(record.source_kind);
  record.location = lower == "openai" || lower == "custom" || lower == "customendpoint" ? "remote" : "local";
  const std::string* server_id = text_member(entry, "_source_server");
  const ChatServerRecord* server = find_server(servers, server_id ? *server_id : std::string());
  if (server && server->label && !server->label->empty()) {
    record.source_label = *server->label;
  } else if (server && !server->kind.empty()) {
    record.source_label = server->kind;
  } else {
    record.source_label = record.source_kind;
  }
  return record;
}

// The first element's non-empty "name", else its text id, else `fallback`.
std::string first_network_label(const Json& networks, const char* id_key, const char* fallback) {
  const Json& first = networks.front();
  if (const std::string* name = text_member(first, "name"); name && !name->empty()) return *name;
  if (const std::string* id = text_member(first, id_key)) return *id;
  return fallback;
}

ChatModelEntry network_record(const std::string& name, const Json& entry) {
  ChatModelEntry record;
  record.name = name;
  record.location = "remote";
  record.loaded = loaded_state(entry);
  if (const Json* clusters = find_member(entry, "_clusters"); non_empty_array(clusters)) {
    record.source_kind = "cluster";
    record.source_label = first_network_label(*clusters, "cluster_id", "cluster");
  } else if (const std::string* cluster_id = text_member(entry, "_cluster_id")) {
    record.source_kind = "cluster";
    record.source_label = *cluster_id;
  } else if (const Json* swarms = find_member(entry, "_swarms"); non_empty_array(swarms)) {
    record.source_kind = "swarm";
    record.source_label = first_network_label(*swarms, "swarm_id", "swarm");
  } else if (const std::string* swarm_id = text_member(entry, "_swarm_id")) {
    record.source_kind = "swarm";
    record.source_label = *swarm_id;
  } else {
    record.source_kind = "network";
    record.source_label = "Network";
  }
  return record;
}

}  // namespace

std::vector<ChatModelEntry> build_chat_model_list(const std::vector<Json>& local_entries,
                                                  const std::vector<Json>& network_entries,
                                                  const std::vector<ChatServerRecord>& servers) {
  std::unordered_map<std::string, ChatModelEntry> records;
  for (const Json& entry : local_entries) {
    if (const std::string* name = chat_model_name(entry))
      records.insert_or_assign(*name, local_record(*name, entry, servers));
  }
  for (const Json& entry : network_entries) {
    const std::string* name = chat_model_name(entry);
    if (!name || records.contains(*name)) continue;
    records.emplace(*name, network_record(*name, entry));
  }
  std::vector<ChatModelEntry> list;
  list.reserve(records.size());
  for (auto& [name, record] : records) list.push_back(std::move(record));
  std::sort(list.begin(), list.end(),
            [](const ChatModelEntry& a, const ChatModelEntry& b) { return a.name < b.name; });
  return list;
}

const platform::json::Record<ChatModelEntry>& json_record(platform::json::For<ChatModelEntry>) {
  using C = ChatModelEntry;
  static const auto record = platform::json::Record<C>("ChatModelEntry")
                                 .required("name", &C::name)
                                 .required("location", &C::location)
                                 .required("source_kind", &C::source_kind)
                                 .required("source_label", &C::source_label)
                                 .optional("loaded", &C::loaded);
  return record;
}

}  // namespace zurera
