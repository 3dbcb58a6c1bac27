#pragma once
// The scan for LLM servers already running on this machine: a table of
// well-known loopback addresses probed at once, each answer recognised by its
// body and Server header, the servers found listed fastest first. Reads only.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.hpp"

namespace zurera {

struct ScanCandidate {
  std::string base_url;            // without a trailing "/"
  std::vector<std::string> paths;  // tried in order
  std::vector<std::string> kinds;  // the kind words the port is known for; the first is the default
};

struct ScannedLlmServer {
  std::string kind;
  std::string url;
  std::uint64_t model_count = 0;
  std::uint64_t latency_ms = 0;
  bool healthy = true;
  bool operator==(const ScannedLlmServer&) const = default;
};

// {"kind","url","model_count","latency_ms","healthy"}
nlohmann::ordered_json to_json_value(const ScannedLlmServer& server);
nlohmann::ordered_json to_json_value(const std::vector<ScannedLlmServer>& servers);

// Ollama on 11434, vLLM/TensorRT on 8000, llama.cpp/LocalAI/TGI on 8080, TGI on
// 80, LM Studio on 1234.
const std::vector<ScanCandidate>& default_scan_table();

inline constexpr std::chrono::milliseconds kScanProbeTimeout{2000};

// The kind word of an OpenAI-style answer: the Server header (lower-cased)
// first, then the listed models' "id" and "owned_by", else the first candidate kind.
std::string classify_scanned_server(const nlohmann::json& body, const std::vector<std::string>& kinds,
                                    const std::optional<std::string>& server_header);

// The first path of the candidate that answers 2xx with JSON within the time-out.
boost::asio::awaitable<std::optional<ScannedLlmServer>> probe_scan_candidate(
    const platform::http::Client& client, const ScanCandidate& candidate, std::chrono::milliseconds timeout);

// Probes every row at once; one result per url (the first row wins), stable-sorted by latency.
boost::asio::awaitable<std::vector<ScannedLlmServer>> scan_llm_servers(
    const platform::http::Client& client, const std::vector<ScanCandidate>& table = default_scan_table(),
    std::chrono::milliseconds timeout = kScanProbeTimeout);

}  // namespace zurera
