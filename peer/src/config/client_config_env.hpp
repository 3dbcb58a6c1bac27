#pragma once
// Environment overrides of the configuration, the identity operations on it,
// and the small readers of single settings that consult the record first and
// the environment second. Every reader looks at the environment when it is
// called; nothing is cached here. Code on the request path takes what it needs
// once at start-up instead (generation_defaults_from_env).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_config.hpp"
#include "platform/core/result.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

inline constexpr std::string_view kDefaultBindAddress = "127.0.0.1";
inline constexpr std::string_view kDefaultContainerCluster = "europe";
inline constexpr std::uint16_t kDefaultLocalPort = 11345;

// The trimmed value; none when unset, not UTF-8 or blank.
std::optional<std::string> env_nonblank(const char* name);

// Start-up overrides, applied once after loading: lobby address, network mode,
// the devavizid-urod server or the Ollama host. Changes the record in memory only.
void apply_runtime_overrides(ClientConfig& config, std::string_view lobby_address,
                             const std::optional<std::string>& ollama_host);

// Fills peer_id, service_id, service_name that are not set from ZURERA_PEER_ID,
// ZURERA_SERVICE_ID, ZURERA_SERVICE_NAME.
void apply_identity_env(ClientConfig& config);

// Stores the identity the lobby gave at registration, replacing what was there;
// the ids in lower-case hyphenated form.
void apply_registration_result(ClientConfig& config, const platform::json::Uuid& peer_id,
                               const platform::json::Uuid& service_id, std::string service_name);

// The same from a registration reply (peer_id, service_id, service_name).
template <class Reply>
void apply_registration_result(ClientConfig& config, const Reply& reply) {
  apply_registration_result(config, reply.peer_id, reply.service_id, reply.service_name);
}

// Clears the identity, the set-up flag, the cluster memberships (the lobby's,
// under that identity) and the legacy cluster name; keeps the rest, the swarm
// memberships among it: their tokens come from the swarm's creator, not from
// the lobby, and could not be got back.
void reset_peer_identity(ClientConfig& config);

// "register", "invitation" or "invite_only", exactly.
bool registration_mode_known(std::string_view mode);

struct ServiceCredentials {
  std::string name;
  std::string password;
};
// ZURERA_SERVICE_NAME and ZURERA_SERVICE_PASSWORD, both trimmed; none unless both are given.
std::optional<ServiceCredentials> service_credentials_from_env();

// The two lines (each ending in a line break) and their printer (stdout).
std::string registration_pending_text();
void print_registration_pending();

// Generation defaults: the record's value when set, else the environment.
std::optional<std::uint64_t> default_num_ctx(const ClientConfig& config);
std::optional<std::uint64_t> default_num_predict(const ClientConfig& config);

// The two generation defaults as one record.
struct GenerationDefaults {
  std::optional<std::uint64_t> num_predict;
  std::optional<std::uint64_t> num_ctx;
  bool operator==(const GenerationDefaults&) const = default;
};
// What ZURERA_DEFAULT_NUM_PREDICT and ZURERA_DEFAULT_NUM_CTX give (a number
// above 0, else none); read at start-up by the ones that keep it.
GenerationDefaults generation_defaults_from_env();
// The record's values where it sets them, else the given environment values:
// the same answers as default_num_predict and default_num_ctx, without reading
// the environment again.
GenerationDefaults generation_defaults(const ClientConfig& config, const GenerationDefaults& from_env);

NetworkScope p2p_mode_from_env();
std::vector<std::string> bootnodes_from_env();
std::string docker_cluster_name(const ClientConfig& config);
std::string proxy_bind_address();

inline constexpr std::uint16_t kDefaultProxyPort = 11345;
// A port given as text: an optional "+", then digits only, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
bool inference_sidecar_switch();

// Refuses a bind address that is not loopback while no local token
// (ZURERA_PROXY_TOKEN) guards the port: the client API would be open to the network.
Result<void> check_proxy_bind_exposure(std::string_view bind_address);

}  // namespace zurera
