#pragma once
// The GPUs an attached Ollama server reports (GET {base}/api/info).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "p2p_protocol/gpu_records.hpp"

namespace zurera {

// The base URL without its trailing "/" characters, followed by "/api/info".
std::string ollama_info_url(std::string_view base_url);

// Host record (source "ollama") from the reply's "/compute/supported_gpus", else
// "/supported_gpus"; absent when there is no non-empty GPU array or an entry lacks
// an unsigned integer "total_memory".
std::optional<GpuHostStatus> parse_ollama_compute_info(const nlohmann::json& body);

}  // namespace zurera
