#include "peer_core/app_state.hpp"

#include <charconv>

#include "platform/core/case_mapping.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace http = platform::http;
using platform::core::env_var;

namespace {

std::chrono::seconds ollama_http_timeout() {
  const auto text = env_var("ZURERA_OLLAMA_HTTP_TIMEOUT_SECS");
  if (!text) return kDefaultLlmHttpTimeout;
  const auto trimmed = platform::core::trim_unicode(*text);
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), secs);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || secs == 0) return kDefaultLlmHttpTimeout;
  return std::chrono::seconds(secs);
}

bool ollama_tls_insecure_enabled(const ClientConfig& config) {
  if (config.ollama_tls_insecure) return true;
  const auto text = env_var("ZURERA_OLLAMA_TLS_INSECURE");
  if (!text) return false;
  const auto word = platform::core::ascii_lower(platform::core::trim_unicode(*text));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

http::Client client_or_default(const http::ClientOptions& options) {
  if (auto client = http::Client::create(options)) return *client;
  return *http::Client::create(http::ClientOptions{});
}

}  // namespace

bool try_send_network_control(NetworkControlChannel& channel, NetworkControlMessage message) {
  return channel.try_send(boost::system::error_code{}, message);
}

bool try_send_moderation(PeerModerationChannel& channel, PeerModerationAction action) {
  return channel.try_send(boost::system::error_code{}, std::move(action));
}

std::shared_ptr<AppState> build_app_state(AppStateParts parts, const ClientConfig& config) {
  http::ClientOptions llm_options;
  llm_options.total_timeout = ollama_http_timeout();
  llm_options.connect_timeout = kHttpConnectTimeout;
  llm_options.verify_tls = !ollama_tls_insecure_enabled(config);
  auto llm_http = std::make_shared<LlmHttpClient>(client_or_default(llm_options));

  http::ClientOptions general_options;
  general_options.total_timeout = kGeneralRequestTimeout;
  general_options.connect_timeout = kHttpConnectTimeout;

  auto state = std::make_shared<AppState>(AppState{
      .llm_registry = std::make_shared<LlmRegistryView>(),
      .http = client_or_default(general_options),
      .llm_http = std::move(llm_http),
      .peer_state = std::move(parts.peer_state),
      .agent_debug = std::make_shared<AgentDebugSnapshot>(),
      .config = std::move(parts.config),
      .lobby_host = std::move(parts.lobby_host),
      .port = parts.port,
      .bind_address = std::move(parts.bind_address),
      .network_control = std::move(parts.network_control),
      .cluster_resync = std::move(parts.cluster_resync),
      .swarm_resync = std::move(parts.swarm_resync),
      .setup_complete = std::make_shared<std::atomic<bool>>(parts.setup_complete),
      .llm_ready = std::make_shared<std::atomic<bool>>(false),
      .change_counter = std::make_shared<std::atomic<std::uint64_t>>(0),
      .tx_db = std::move(parts.tx_db),
      .request_rates = std::move(parts.request_rates),
      .connections = std::move(parts.connections),
      .peer_moderation = std::move(parts.peer_moderation),
      .ice_servers = std::make_shared<IceServerList>(),
  });
  return state;
}

}  // namespace zurera
