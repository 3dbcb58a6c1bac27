#pragma once
// What the model runs use of the peer core: the registry and configuration
// they read, the peer state whose local model view they refresh, the board
// their status entries go to, and the stored admin tokens of inference cells.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/shared_client_config.hpp"
#include "gpu/probe_mode.hpp"
#include "llm_backend/server_scan.hpp"
#include "llm_registry/llm_registry.hpp"
#include "model_runs/hub_client.hpp"
#include "model_runs/run_board.hpp"
#include "network/peer_state.hpp"

namespace zurera {

// How an inference cell's pull job is followed: one status request at once,
// then one per interval while the job is unfinished, until the deadline.
struct CellPollSettings {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds deadline = std::chrono::hours(12);
};

struct ModelRunContext {
  SharedLlmRegistry registry;
  std::shared_ptr<SharedClientConfig> config;
  std::shared_ptr<ModelRunBoard> runs;
  // A server's stored admin token (none when nothing is stored).
  ApiKeyLookup admin_token;
  GpuProbeMode gpu_probe = GpuProbeMode::Off;
  CellPollSettings cell_poll;
  // The general HTTP client (model hub, local scan); none: the LLM client.
  std::optional<platform::http::Client> http;
  // The model hub's origin.
  std::string hub_base_url{kModelHubBaseUrl};
  // The addresses the local server scan probes.
  std::vector<ScanCandidate> scan_table = default_scan_table();

  platform::http::Client general_client() const {
    return http ? *http : registry->services().llm_client->get();
  }
};

// A refused request: the status and the plain-text message.
struct Refusal {
  unsigned status = 400;
  std::string text;
};

using SharedModelRunContext = std::shared_ptr<const ModelRunContext>;

}  // namespace zurera
