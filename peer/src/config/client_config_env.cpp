/*
 * Lays environment settings over a loaded ClientConfig and reads single settings on request. At
 * start-up the record passes through apply_runtime_overrides, which changes it in place; the small
 * readers leave it alone and give back a value, mostly the record's or the variable's, else a
 * default. The identity functions fill, replace or clear the ids that later decide whether set-up
 * counts as complete. No state is kept between calls, so a changed variable shows at the next
 * call.
 */
#include "config/client_config_env.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "config/lobby_url.hpp"
#include "platform/core/case_mapping.hpp"
#include "platform/core/console.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"

namespace zurera {
namespace {

using platform::core::ascii_lower;
using platform::core::env_var;
using platform::core::parse_unsigned;
constexpr auto trim = platform::core::trim_unicode;

// The record's value wins as it stands, even 0. From the environment, 0 and text that is not a
// number both count as not set.
std::optional<std::uint64_t> generation_default(const std::optional<std::uint64_t>& field,
                                                const char* variable) {
  if (field) return field;
  auto value = env_var(variable);
  if (!value) return std::nullopt;
  auto number = parse_unsigned<std::uint64_t>(*value);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

// Trimming only decides whether the value is blank; what comes back still has its outer blanks,
// unlike env_nonblank.
std::optional<std::string> untrimmed_if_nonblank(const char* name) {
  auto value = env_var(name);
  if (value && !trim(*value).empty()) return value;
  return std::nullopt;
}

LlmServerEntry cli_server(std::string kind, std::string url) {
  LlmServerEntry entry;
  entry.id = platform::json::Uuid::random_v4().to_string();
  entry.kind = std::move(kind);
  entry.url = std::move(url);
  entry.attached = true;
  entry.source = "cli";
  return entry;
}

// Trimmed, without trailing "/"; a value of only blanks and "/" gives the empty text.
std::string clean_server_url(std::string_view value) {
  for (;;) {
    std::string_view before = value;
    value = trim(value);
    while (value.ends_with('/')) value.remove_suffix(1);
    if (value == before) return std::string(value);
  }
}

bool has_scheme(std::string_view host) {
  std::string lower = ascii_lower(host.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The part of "set up" that both server branches of apply_runtime_overrides ask for: both ids and
// at least one cluster.
bool identity_and_clusters(const ClientConfig& config) {
  return config.peer_id && config.service_id && !config.clusters.empty();
}

}  // namespace

std::optional<std::string> env_nonblank(const char* name) {
  auto value = env_var(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // Copied out because the trimmed view points into the local value, which ends with this
  // function.
  return std::string(trimmed);
}

void apply_runtime_overrides(ClientConfig& config, std::string_view lobby_address,
                             const std::optional<std::string>& ollama_host) {
  config.lobby_host = normalize_lobby_address(lobby_address).address;

  // Only a record that says cluster, which is also the default, takes the mode from the
  // environment; swarm or both in the record stays.
  if (config.p2p_mode == NetworkScope::cluster) config.p2p_mode = p2p_mode_from_env();

  if (auto raw = env_var("ZURERA_DEVAVIZID_UROD_URL")) {
    std::string url = clean_server_url(*raw);
    // A value of only blanks and slashes counts as not given, and control goes on to the Ollama
    // host below.
    if (!url.empty()) {
      LlmServerEntry* existing = nullptr;
      for (auto& entry : config.llm_servers) {
        // Only the first entry of this kind is changed, and it keeps its id and other fields; a
        // second one stays as it is.
        if (is_devavizid_urod_kind(entry.kind)) {
          existing = &entry;
          break;
        }
      }
      if (existing != nullptr) {
        existing->url = url;
        existing->attached = true;
        existing->source = "cli";
      } else {
        config.llm_servers.push_back(cli_server("devavizid-urod", url));
      }
      config.llm_url = url;
      if (!config.llm_backend) config.llm_backend = "devavizid-urod";
      if (identity_and_clusters(config) && has_attached_llm_server(config)) config.setup_complete = true;
      // Leaves here so that the Ollama host cannot replace the llm_url just set: when both are
      // given, this server wins.
      return;
    }
  }

  if (ollama_host) {
    // A host given with its scheme is used as it is, never as "http://http://...".
    std::string url = has_scheme(*ollama_host) ? *ollama_host : "http://" + *ollama_host;
    // An entry is added only to an empty list. Servers already configured keep their URLs, while
    // llm_url takes the host in either case.
    if (config.llm_servers.empty()) config.llm_servers.push_back(cli_server("ollama", url));
    config.llm_url = url;
    if (!config.llm_backend) config.llm_backend = "ollama";
    if (identity_and_clusters(config)) config.setup_complete = true;
  }
}

void apply_identity_env(ClientConfig& config) {
  if (!config.peer_id) config.peer_id = env_nonblank("ZURERA_PEER_ID");
  if (!config.service_id) config.service_id = env_nonblank("ZURERA_SERVICE_ID");
  if (!config.service_name) config.service_name = env_nonblank("ZURERA_SERVICE_NAME");
}

void apply_registration_result(ClientConfig& config, const platform::json::Uuid& peer_id,
                               const platform::json::Uuid& service_id, std::string service_name) {
  // Only the three identity fields change; setup_complete and the clusters stay as they were.
  config.peer_id = peer_id.to_string();
  config.service_id = service_id.to_string();
  config.service_name = std::move(service_name);
}

void reset_peer_identity(ClientConfig& config) {
  config.peer_id.reset();
  config.service_id.reset();
  config.service_name.reset();
  config.cluster.reset();
  config.setup_complete = false;
  config.clusters.clear();
}

bool registration_mode_known(std::string_view mode) {
  return mode == "register" || mode == "invitation" || mode == "invite_only";
}

std::optional<ServiceCredentials> service_credentials_from_env() {
  auto name = env_nonblank("ZURERA_SERVICE_NAME");
  auto password = env_nonblank("ZURERA_SERVICE_PASSWORD");
  if (!name || !password) return std::nullopt;
  return ServiceCredentials{std::move(*name), std::move(*password)};
}

std::string registration_pending_text() {
  // Stays at the default when ZURERA_PROXY_PORT is unset, blank or not a 16-bit number.
  std::uint16_t port = kDefaultLocalPort;
  if (auto value = env_nonblank("ZURERA_PROXY_PORT"))
    port = parse_unsigned<std::uint16_t>(*value).value_or(port);
  return "⏳ Peer registration pending — open http://127.0.0.1:" + std::to_string(port) +
         "/ to complete setup\n"
         "   Or set ZURERA_SERVICE_NAME + ZURERA_SERVICE_PASSWORD for auto-registration "
         "(ZURERA_PEER_ID for pre-provisioned peers)\n";
}

void print_registration_pending() {
  std::string text = registration_pending_text();
  // Drops the closing line break before printing; the text is never empty, so pop_back has a
  // character to take.
  text.pop_back();
  platform::core::console::out(text);
}

std::optional<std::uint64_t> default_num_ctx(const ClientConfig& config) {
  return generation_default(config.default_num_ctx, "ZURERA_DEFAULT_NUM_CTX");
}

std::optional<std::uint64_t> default_num_predict(const ClientConfig& config) {
  return generation_default(config.default_num_predict, "ZURERA_DEFAULT_NUM_PREDICT");
}

GenerationDefaults generation_defaults_from_env() {
  // Passing no record value sends generation_default straight to the variable. The order must
  // follow the struct, num_predict first: both members have the same type, so a swap would still
  // compile.
  return {generation_default(std::nullopt, "ZURERA_DEFAULT_NUM_PREDICT"),
          generation_default(std::nullopt, "ZURERA_DEFAULT_NUM_CTX")};
}

GenerationDefaults generation_defaults(const ClientConfig& config, const GenerationDefaults& from_env) {
  return {config.default_num_predict ? config.default_num_predict : from_env.num_predict,
          config.default_num_ctx ? config.default_num_ctx : from_env.num_ctx};
}

NetworkScope p2p_mode_from_env() {
  auto value = env_var("ZURERA_P2P_MODE");
  return value ? parse_p2p_mode(*value) : NetworkScope::cluster;
}

std::vector<std::string> bootnodes_from_env() {
  std::vector<std::string> out;
  auto value = env_var("ZURERA_BOOTNODES");
  if (!value) return out;
  std::string_view rest = *value;
  // Cuts one piece per comma and skips blank ones: "a, ,b" gives "a" and "b". At the last piece
  // comma is npos, so substr takes the whole rest and the loop ends.
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

// The first one present wins: ZURERA_CLUSTER_NAME, ZURERA_ROOM_NAME, the record's legacy cluster,
// then the default. The two variables are skipped when blank and otherwise used untrimmed.
std::string docker_cluster_name(const ClientConfig& config) {
  if (auto name = untrimmed_if_nonblank("ZURERA_CLUSTER_NAME")) return *name;
  if (auto name = untrimmed_if_nonblank("ZURERA_ROOM_NAME")) return *name;
  if (config.cluster) return *config.cluster;
  return std::string(kDefaultContainerCluster);
}

std::string proxy_bind_address() {
  return untrimmed_if_nonblank("ZURERA_PROXY_BIND").value_or(std::string(kDefaultBindAddress));
}

bool inference_sidecar_switch() {
  auto value = env_var("ZURERA_INFERENCE_SIDECAR");
  // Only "1", or "true" in any case, switches it on; nothing is trimmed, and "yes" leaves it off.
  return value && (*value == "1" || ascii_lower(*value) == "true");
}

Result<void> check_proxy_bind_exposure(std::string_view bind_address) {
  std::string host(trim(bind_address));
  // inet_pton takes no brackets, so "[::1]" has to become "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  bool loopback = ascii_lower(host) == "localhost";
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  if (loopback || env_nonblank("ZURERA_PROXY_TOKEN")) return {};
  return fail("ZURERA_PROXY_BIND=" + std::string(bind_address) +
              " is not a loopback address and ZURERA_PROXY_TOKEN is not set: the client API would be open to "
              "the network. Set ZURERA_PROXY_TOKEN or bind 127.0.0.1.");
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars does not accept a "+", so one is removed here, before the length is checked:
  // "+65535" passes, "++80" does not.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits give at most 99999, which fits value, so the range test below sees the true
  // number. Leading zeros count too: "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace zurera
