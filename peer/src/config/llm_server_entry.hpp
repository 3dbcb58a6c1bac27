#pragma once
// The LLM servers the peer knows, and the declared models of custom endpoints.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zurera {

struct CustomModelEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<bool> toolCalling;
  std::optional<bool> vision;
  std::optional<std::uint64_t> maxInputTokens;
  std::optional<std::uint64_t> maxOutputTokens;

  bool operator==(const CustomModelEntry&) const = default;
};

inline constexpr std::string_view kDefaultServerSource = "manual";

struct LlmServerEntry {
  std::string id;
  std::string kind;
  std::string url;
  std::optional<std::string> label;
  bool attached = false;
  std::uint32_t order = 0;
  std::string source{kDefaultServerSource};
  std::optional<std::string> apiType;
  std::vector<CustomModelEntry> models;
  bool advertise_to_cluster = true;

  bool operator==(const LlmServerEntry&) const = default;
};

// JSON forms (client_config_json.cpp).
const platform::json::Record<CustomModelEntry>& json_record(platform::json::For<CustomModelEntry>);
const platform::json::Record<LlmServerEntry>& json_record(platform::json::For<LlmServerEntry>);

// True for "devavizid-urod" and "devavizid_urod" in any letter case (no trimming).
bool is_devavizid_urod_kind(std::string_view kind);

// The canonical kind word of a server kind ("lm-studio" -> "lmstudio", unknown -> "ollama").
std::string canonical_llm_kind(std::string_view kind);

}  // namespace zurera
