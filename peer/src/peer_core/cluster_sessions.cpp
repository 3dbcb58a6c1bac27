#include "peer_core/cluster_sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/dc_hooks.hpp"
#include "config/client_config_env.hpp"
#include "config/client_config_file.hpp"
#include "lobby_session/session_keeper.hpp"
#include "model_runs/lobby_model_start.hpp"
#include "network/connection_views.hpp"
#include "peer_core/peer_core_parts.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"
#include "webrtc/peer_sessions.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

// The frames of one piece of work, sent on the session it came from.
class SessionSink final : public LobbySocketSink {
 public:
  explicit SessionSink(std::shared_ptr<LobbySession> session) : session_(std::move(session)) {}
  asio::awaitable<Result<void>> send_text(std::string frame) override {
    co_return co_await session_->send_text(std::move(frame));
  }

 private:
  std::shared_ptr<LobbySession> session_;
};

// The WebRTC sessions' settings: the defaults, but for a heartbeat that a
// test build may shorten, so that a scenario spans several of its time-outs
// in seconds: ZURERA_TEST_HEARTBEAT_MS, the time-out in milliseconds, with a
// ping after a third of it as by default. Read only in builds made with the
// ZURERA_TEST_HEARTBEAT option (the dev and ci presets), never in the build
// of scripts/run or a release.
PeerSessionSettings peer_session_settings() {
  PeerSessionSettings settings;
#ifdef ZURERA_TEST_HEARTBEAT_BUILD
  const std::optional<std::string> value = platform::core::env_var("ZURERA_TEST_HEARTBEAT_MS");
  std::optional<std::uint32_t> timeout_ms;
  if (value) timeout_ms = platform::core::parse_unsigned<std::uint32_t>(*value);
  if (timeout_ms && *timeout_ms >= 3) {
    settings.heartbeat_timeout = std::chrono::milliseconds(*timeout_ms);
    settings.heartbeat_interval = std::chrono::milliseconds(*timeout_ms / 3);
  }
#endif
  return settings;
}

asio::awaitable<Result<void>> run_accepted_model_start(std::weak_ptr<AppState> weak,
                                                       std::shared_ptr<LobbySession> session,
                                                       ModelStartAsk ask) {
  auto state = weak.lock();
  if (!state) co_return fail("the peer core is stopping");
  auto allowed =
      state->config->read([&](const ClientConfig& config) { return check_model_start(config, ask); });
  if (!allowed) co_return allowed;
  SessionSink sink(std::move(session));
  const SharedModelRunContext runs = model_run_context(*state);
  co_return co_await run_model_start_on_ollama(*runs, sink, ask);
}

}  // namespace

asio::awaitable<Result<void>> refresh_identity(std::shared_ptr<AppState> state) {
  ClientConfig copy = state->config->snapshot();
  if (!copy.peer_id || platform::core::is_blank(*copy.peer_id)) co_return Result<void>();
  std::optional<std::string> peer_id = copy.peer_id;
  std::optional<ServiceCredentials> credentials = service_credentials_from_env();
  auto registered = co_await register_into_config(state->http, state->tx_db, copy, std::move(peer_id),
                                                  std::move(credentials));
  if (!registered) co_return fail(std::move(registered.error().text));
  co_return state->config->update([&](ClientConfig& config) -> Result<void> {
    if (config.peer_id == copy.peer_id && config.service_id == copy.service_id &&
        config.service_name == copy.service_name) {
      return Result<void>();
    }
    config.peer_id = copy.peer_id;
    config.service_id = copy.service_id;
    config.service_name = copy.service_name;
    return save_client_config(config);
  });
}

std::shared_ptr<LobbySessionContext> lobby_session_context(const std::shared_ptr<AppState>& state) {
  auto context = std::make_shared<LobbySessionContext>(state->http, state->tx_db);
  context->config = state->config;
  context->ice_servers = state->ice_servers;
  context->llm_registry = state->llm_registry;
  context->catalog_generation = state->catalog_generation;
  context->connections = state->connections;
  context->network_models = state->network_models;
  context->publish_network_catalog = network_catalog_publisher(*state);
  context->lobby_state = state->lobby_state;
  context->offers = state->offers;
  context->lobby_links = state->lobby_links;
  context->clock = state->lobby_clock;
  context->thermal_paused = [gpu = state->gpu_monitor] { return gpu->snapshot().gpu_thermal_guard.active; };
  context->gpu_probe = state->gpu_probe;
  context->refresh_registration = [weak = std::weak_ptr<AppState>(state)]() -> asio::awaitable<Result<void>> {
    auto state = weak.lock();
    if (!state) co_return fail("the peer core is stopping");
    co_return co_await refresh_identity(std::move(state));
  };
  // An accepted model start is pulled and warmed on this peer's Ollama
  // server, its progress reported on the session that accepted it. (A plain
  // lambda that hands over to a coroutine function: g++ 12 destroys the
  // by-value parameters of a coroutine lambda called through std::function twice.)
  context->run_model_start = [weak = std::weak_ptr<AppState>(state)](std::shared_ptr<LobbySession> session,
                                                                     AcceptedModelStart start) {
    ModelStartAsk ask;
    ask.req_id = std::move(start.req_id);
    ask.model = std::move(start.model);
    ask.user_approved = true;  // accepted: by the user or by the auto-approval setting
    return run_accepted_model_start(weak, std::move(session), std::move(ask));
  };
  // Cluster sessions join the same live-connection list as the swarm's connections.
  auto views =
      std::make_shared<ConnectionViewSources>(ConnectionViewSources{.tx_db = state->tx_db,
                                                                    .connections = state->connections,
                                                                    .request_rates = state->request_rates,
                                                                    .peer_state = state->peer_state});
  context->refresh_connections = [views]() { return refresh_connection_views(*views); };
  auto rates = state->request_rates;
  context->make_direct_sessions = direct_sessions_factory(
      cluster_data_channel_hooks(state), peer_session_settings(), [rates](const std::string& peer_id) {
        if (rates) rates->forget_tracked_peer(peer_id);
      });
  return context;
}

DataChannelHooks cluster_data_channel_hooks(const std::shared_ptr<AppState>& state) {
  DataChannelServiceContext service(state->tx_db);
  service.config = state->config;
  service.llm_registry = state->llm_registry;
  service.request_rates = state->request_rates;
  service.vault = state->vault_endpoint;
  // Usage reports go out on the session of the cluster the request ran in.
  service.usage_sink = [sessions = std::weak_ptr<LobbySessions>(state->lobby_sessions)](
                           const std::string& cluster_id) -> std::shared_ptr<LobbySocketSink> {
    auto held = sessions.lock();
    return held ? held->sink(cluster_id) : nullptr;
  };
  return make_data_channel_hooks(std::move(service));
}

namespace {

// Proxy commands for the clusters go to the session of their cluster; one
// that finds none ends at once with an error text.
asio::awaitable<void> pass_proxy_commands(std::shared_ptr<ProxyCommandChannel> commands,
                                          std::shared_ptr<LobbySessions> sessions) {
  for (;;) {
    auto [ec, command] = co_await commands->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (sessions->send_proxy_command(command)) continue;
    const std::string text = command.cluster_id ? "Not connected to cluster " + command.cluster_id->str()
                                                : std::string("Not connected to any cluster");
    auto item = ProxyReplyItem::error(text);
    (void)co_await command.reply.send(std::move(item));
  }
}

asio::awaitable<void> pass_moderation(std::shared_ptr<PeerModerationChannel> moderation,
                                      std::shared_ptr<LobbySessions> sessions) {
  if (!moderation) co_return;
  for (;;) {
    auto [ec, action] = co_await moderation->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ModerationAction forwarded;
    forwarded.kind = action.kind == PeerModerationAction::Kind::report ? ModerationAction::Kind::report
                                                                       : ModerationAction::Kind::block;
    forwarded.peer_id = std::move(action.peer_id);
    forwarded.reason = std::move(action.reason);
    sessions->send_moderation_action(forwarded);
  }
}

}  // namespace

asio::awaitable<void> run_cluster_lobby_sessions(ManagerInputs inputs) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<AppState> state = inputs.state;
  const auto location = state->peer_state->with([](PeerStateRecord& peer) { return peer.location; });
  state->lobby_state->with([&](LobbyState::Data& lobby) { lobby.peer_info = location; });
  auto context = lobby_session_context(state);
  auto commands = make_proxy_command_channel(co_await asio::this_coro::executor);
  state->peer_state->with([&](PeerStateRecord& peer) { peer.cluster_proxy_commands = commands; });
  // All run until the manager is stopped; a stop ends all.
  co_await (run_lobby_sessions(context, state->lobby_sessions, inputs.resync, KeeperSettings()) &&
            pass_moderation(inputs.moderation, state->lobby_sessions) &&
            pass_proxy_commands(commands, state->lobby_sessions));
}

}  // namespace zurera
