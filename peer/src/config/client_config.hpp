#pragma once
// ClientConfig: the peer's persistent configuration (client_config.json).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/llm_server_entry.hpp"
#include "config/membership_records.hpp"
#include "platform/json/fwd.hpp"

namespace zurera {

// The kinds of network the peer takes part in. cluster is the default.
enum class NetworkScope { cluster, swarm, both };

std::string_view network_scope_word(NetworkScope scope);

inline constexpr std::string_view kDefaultLobbyHost = "127.0.0.1:8080";

struct ClientConfig {
  std::optional<std::string> peer_id;
  std::optional<std::string> service_id;
  std::optional<std::string> service_name;
  std::vector<ClusterMembership> clusters;  // also read under "rooms"
  std::vector<SwarmMembership> swarms;
  NetworkScope p2p_mode = NetworkScope::cluster;
  std::optional<std::string> cluster;  // legacy, also read under "room"; never written
  std::string lobby_host{kDefaultLobbyHost};
  bool setup_complete = false;
  std::optional<std::string> llm_backend;  // legacy; never written
  std::optional<std::string> llm_url;      // legacy; never written
  std::vector<LlmServerEntry> llm_servers;
  std::vector<std::string> hidden_models;
  bool auto_approve_run_model_request = false;
  bool auto_approve_inference_connections = true;
  bool allow_unattested_peers = false;
  bool ollama_tls_insecure = true;
  std::optional<std::uint64_t> default_num_predict;
  std::optional<std::uint64_t> default_num_ctx;
  std::optional<std::string> proxy_token;
  std::optional<bool> require_tee_for_inference;
  std::optional<bool> gpu_cc_mode;
  std::optional<bool> default_schedule_enabled;
  std::optional<std::string> default_schedule_start;
  std::optional<std::string> default_schedule_end;
  std::optional<bool> gpu_thermal_guard_enabled;
  std::optional<std::uint8_t> gpu_thermal_threshold_c;
  std::optional<std::uint64_t> gpu_thermal_duration_secs;
  std::optional<std::uint8_t> gpu_thermal_cooldown_c;
  std::optional<bool> gpu_thermal_auto_resume;

  bool operator==(const ClientConfig&) const = default;
};

// Free text to a network scope: trimmed, ASCII case ignored; "swarm" and "both",
// everything else cluster.
NetworkScope parse_p2p_mode(std::string_view text);

// Whether any known LLM server is attached.
bool has_attached_llm_server(const ClientConfig& config);

// JSON forms (client_config_json.cpp).
const platform::json::Words<NetworkScope>& json_words(platform::json::For<NetworkScope>);
const platform::json::Record<ClientConfig>& json_record(platform::json::For<ClientConfig>);

}  // namespace zurera
