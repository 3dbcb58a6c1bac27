#pragma once
// The reply views of the client API's core routes and their exact JSON forms:
// compact, keys in their fixed order, each key's absent value either null or
// left out as the view states. Records of other libraries that the replies
// carry (chat sessions, transactions, GPU history, runtime views) get their
// JSON forms here too.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/client_config.hpp"
#include "config/client_config_file.hpp"
#include "gpu/gpu_monitor_state.hpp"
#include "llm_backend/server_scan.hpp"
#include "llm_registry/llm_registry.hpp"
#include "llm_registry/llm_server_views.hpp"
#include "network/board_records.hpp"
#include "network/runtime_views.hpp"
#include "network/status_views.hpp"
#include "platform/http/response.hpp"
#include "platform/json/fwd.hpp"
#include "tx_db/records.hpp"
#include "tx_db/views.hpp"

namespace zurera {

// GET and PUT /api/client/settings: the fourteen settings as stored; every key
// always written, an unset one as null.
struct SettingsView {
  bool auto_approve_run_model_request = false;
  bool auto_approve_inference_connections = false;
  bool allow_unattested_peers = false;
  bool ollama_tls_insecure = false;
  std::optional<std::uint64_t> default_num_predict;
  std::optional<std::uint64_t> default_num_ctx;
  std::optional<bool> default_schedule_enabled;
  std::optional<std::string> default_schedule_start;
  std::optional<std::string> default_schedule_end;
  std::optional<bool> gpu_thermal_guard_enabled;
  std::optional<std::uint8_t> gpu_thermal_threshold_c;
  std::optional<std::uint64_t> gpu_thermal_duration_secs;
  std::optional<std::uint8_t> gpu_thermal_cooldown_c;
  std::optional<bool> gpu_thermal_auto_resume;
};
SettingsView settings_view(const ClientConfig& config);

// GET /api/client/setup.
struct SetupState {
  bool complete = false;
  std::uint8_t step = 1;
  bool has_peer = false;
  bool has_clusters = false;
  bool has_swarms = false;
  NetworkScope p2p_mode = NetworkScope::cluster;
  bool has_llm = false;
  // Only while the peer has no identity and a configuration file that could
  // not be read was moved aside at start-up: where the copy is, so the setup
  // page can say that it holds the peer (left out otherwise).
  std::optional<ConfigKeptAside> config_kept_aside;
};
// step: 1 without both identity values, 2 without any membership, then 3 until
// setup is complete and 4 after.
SetupState setup_state(const ClientConfig& config);

struct StatusMessage {
  std::string status;
  std::string message;
};

struct RegisterResult {
  std::string peer_id;
  std::string service_id;
  std::string service_name;
  std::int64_t credit_balance = 0;
  bool created_new_service = false;
};

struct ChatSessionList {
  std::vector<ChatSessionSummary> sessions;
};

// GET /api/client/status: the peer's whole state in one reply.
struct ClientStatusView {
  std::string peer_id;
  std::string service_id;
  std::string service_name;
  std::string lobby_host;
  std::string lobby_api_url;
  std::uint16_t proxy_port = 0;
  std::string proxy_bind;
  std::string client_url;
  std::vector<ClusterStatusView> clusters;
  std::vector<SwarmStatusView> swarms;
  NetworkScope p2p_mode = NetworkScope::cluster;
  std::int64_t credit_balance = 0;
  bool lobby_connected = false;
  bool setup_complete = false;
  std::vector<LlmServerView> llm_servers;
  std::uint64_t attached_server_count = 0;
  std::vector<ModelCollision> local_model_collisions;
  std::vector<nlohmann::json> local_models;
  std::vector<nlohmann::json> network_models;
  std::vector<std::string> hidden_models;
  std::optional<GpuHostStatus> gpu_host;
  GpuHistory gpu_history;
  std::vector<ConnectionView> connections;  // the counts are derived when written
  std::vector<ModelStartRequest> model_start_requests;
  std::vector<IncomingModelOffer> incoming_model_offers;
  std::vector<IncomingConnectionOffer> incoming_connection_offers;
  std::vector<LocalModelRunView> local_model_runs;
  // The stored settings: keys 28 to 33 and 37 to 44 of the reply.
  SettingsView settings;
  bool network_paused = false;
  bool network_disconnected = false;
  GpuThermalGuardStatus gpu_thermal_guard;
};

// One public cluster of the lobby's list.
struct PublicClusterView {
  std::string cluster_id;
  std::optional<std::string> name;
  std::optional<std::string> continent;
};

// Writers of the views whose keys are not a plain record: the flattened
// schedule of the membership views and the derived counts of the status.
void serialize_cluster_status(std::string& out, const ClusterStatusView& view);
void serialize_swarm_status(std::string& out, const SwarmStatusView& view);
std::string serialize_client_status(const ClientStatusView& view);

// 200 with the body as application/json.
platform::http::Response json_reply(std::string body);

// Any view with a JSON form, written and answered with 200.
template <class T>
platform::http::Response view_reply(const T& view);

const platform::json::Record<SettingsView>& json_record(platform::json::For<SettingsView>);
const platform::json::Record<SetupState>& json_record(platform::json::For<SetupState>);
const platform::json::Record<ConfigKeptAside>& json_record(platform::json::For<ConfigKeptAside>);
const platform::json::Record<StatusMessage>& json_record(platform::json::For<StatusMessage>);
const platform::json::Record<RegisterResult>& json_record(platform::json::For<RegisterResult>);
const platform::json::Record<ChatSessionList>& json_record(platform::json::For<ChatSessionList>);
const platform::json::Record<ChatSessionSummary>& json_record(platform::json::For<ChatSessionSummary>);
const platform::json::Record<ChatSessionView>& json_record(platform::json::For<ChatSessionView>);
const platform::json::Record<LocalTransactionView>& json_record(platform::json::For<LocalTransactionView>);
const platform::json::Record<ModelUsage>& json_record(platform::json::For<ModelUsage>);
const platform::json::Record<PeerUsage>& json_record(platform::json::For<PeerUsage>);
const platform::json::Record<TransactionStats>& json_record(platform::json::For<TransactionStats>);
const platform::json::Record<BlockedPeerRecord>& json_record(platform::json::For<BlockedPeerRecord>);
const platform::json::Record<GpuHistorySample>& json_record(platform::json::For<GpuHistorySample>);
const platform::json::Record<GpuHistory>& json_record(platform::json::For<GpuHistory>);
const platform::json::Record<GpuThermalGuardStatus>& json_record(platform::json::For<GpuThermalGuardStatus>);
const platform::json::Record<TokenStatsView>& json_record(platform::json::For<TokenStatsView>);
const platform::json::Record<ConnectionView>& json_record(platform::json::For<ConnectionView>);
const platform::json::Record<ModelCollision>& json_record(platform::json::For<ModelCollision>);
const platform::json::Record<LlmServerView>& json_record(platform::json::For<LlmServerView>);
const platform::json::Record<PublicClusterView>& json_record(platform::json::For<PublicClusterView>);
const platform::json::Record<ScannedLlmServer>& json_record(platform::json::For<ScannedLlmServer>);

}  // namespace zurera

#include "platform/json/json.hpp"

namespace zurera {

template <class T>
platform::http::Response view_reply(const T& view) {
  return json_reply(platform::json::write(view));
}

}  // namespace zurera
