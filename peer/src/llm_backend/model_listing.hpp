#pragma once
// The model list of one attached server as LocalModelEntry JSON objects, with
// their load state ("_status") and, for Ollama, their "/api/show" details.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gpu/host_probe.hpp"
#include "gpu/probe_mode.hpp"
#include "llm_backend/backend.hpp"
#include "p2p_protocol/gpu_records.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// Each request of a listing waits at most this long (or the client's own total
// time-out when that is shorter), so one hung server cannot stall a rebuild.
inline constexpr std::chrono::seconds kListingRequestTimeout{60};

struct LoadedModelStatus {
  bool loaded = false;
  std::string processor;
  std::uint8_t cpu_pct = 0;
  std::uint8_t gpu_pct = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> size_vram;
  std::optional<std::string> expires_at;
};
// Absent optional fields are left out.
nlohmann::json to_json_value(const LoadedModelStatus& status);

using ShowInfoCache = std::map<std::string, nlohmann::json>;

struct ModelListing {
  std::optional<GpuHostStatus> gpu_status;
  std::vector<nlohmann::json> entries;
  std::vector<std::string> model_names;
  // A server whose model list (Ollama's /api/tags, an OpenAI-compatible
  // server's /v1/models) got no reply lists nothing: the error of that
  // request (the listing itself still succeeds).
  std::optional<std::string> no_answer;
  // What went wrong in a listing that the server did answer, for the log: its
  // model list came with an error status or unreadable, or its loaded models
  // (Ollama's /api/ps) did not come.
  std::optional<std::string> trouble;
  // The loaded models did not come (no reply, an error status, not a list):
  // the entries say "not loaded", which is not known; the server's last load
  // states stand for the models it listed before.
  bool load_states_unknown = false;
};

// Runs the GPU vendor tools (they block, so on a blocking pool) for their record.
using GpuToolsProbe = std::function<boost::asio::awaitable<std::optional<GpuHostStatus>>()>;

// The real tools (or vendors.probe in their place) on vendors.blocking.
GpuToolsProbe host_gpu_tools_probe(GpuVendorRun vendors);

// What a catalogue rebuild learnt of the host's GPUs before it lists its
// servers: the vendor tools run once per rebuild, not once per server.
struct HostGpuFindings {
  GpuProbeMode mode = GpuProbeMode::Off;
  std::optional<GpuHostStatus> from_tools;
};

// A server's GPU status from the findings: the tools' record; when they had
// none, an Ollama server's /api/info (base URL and client given); then none or,
// with Force, the unavailable form.
boost::asio::awaitable<std::optional<GpuHostStatus>> host_gpu_status(
    const HostGpuFindings& gpu, std::optional<std::string> ollama_base_url,
    std::optional<platform::http::Client> client);

// Fails only for an OpenAI-compatible server whose /v1/models cannot be
// decoded; a server that does not answer gives an empty listing that says so
// (no_answer). Without findings the listing carries no GPU status. Each of
// its requests that the server answers with a status 2xx stamps the
// backend's answer clock.
boost::asio::awaitable<Result<ModelListing>> list_backend_models(const LlmBackend& backend,
                                                                 ShowInfoCache& cache,
                                                                 const HostGpuFindings* gpu);

// POST /api/show {"name": model}; the decoded body whatever the status.
boost::asio::awaitable<Result<nlohmann::json>> show_model(const platform::http::Client& client,
                                                          std::string_view base_url, std::string_view model);

LoadedModelStatus loaded_model_from_ps(const nlohmann::json& ps_entry);
std::tuple<std::string, std::uint8_t, std::uint8_t> processor_split(std::uint64_t size,
                                                                    std::optional<std::uint64_t> size_vram);

std::vector<nlohmann::json> annotate_model_entries(const std::vector<nlohmann::json>& tags,
                                                   const std::map<std::string, nlohmann::json>& loaded,
                                                   const ShowInfoCache& cache);

}  // namespace zurera
