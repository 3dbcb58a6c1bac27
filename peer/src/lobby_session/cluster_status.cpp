/*
 * Gathers copies of the link flags, configuration, errors, connections, thermal state and merged
 * model lists, builds the cluster views from them and swaps the finished list into the lobby
 * state. A session reports its link through refresh_cluster_status, which stores the flag before
 * the rebuild so that the rebuild reads the new value.
 */
#include "lobby_session/cluster_status.hpp"

#include "lobby_session/session_env.hpp"
#include "network/view_builders.hpp"

namespace zurera {

void rebuild_cluster_statuses(LobbySessionContext& context) {
  const auto flags = context.lobby_links->connected();
  const ClientConfig config = context.config->snapshot();
  // Last errors: the ones recorded by the session keeper, else the previous list's.
  SessionErrors errors;
  context.lobby_state->with([&](LobbyState::Data& state) {
    for (const auto& status : state.cluster_statuses) errors[status.cluster_id] = status.last_error;
  });
  // Written after the previous list's errors, so a recorded entry wins; one recorded without a
  // text clears the older text too.
  for (auto& [cluster_id, error] : context.lobby_links->errors()) errors[cluster_id] = error;
  const ConnectionTable connections = context.connections->with([](ConnectionTable& table) { return table; });
  const bool thermal = context.thermal_paused && context.thermal_paused();
  SessionStates states(flags.begin(), flags.end());
  auto views = build_cluster_runtime_views(config.clusters, connections, states, errors, thermal, config,
                                           static_cast<std::int64_t>(unix_now_secs()));
  const CatalogSnapshot models = context.network_models->begin_rebuild();
  for (auto& view : views) {
    // A cluster with no merged list gets an empty one, so network_models is not left null.
    auto it = models.cluster_models.find(view.cluster_id);
    view.network_models =
        it != models.cluster_models.end() && it->second ? it->second : std::make_shared<const ModelList>();
  }
  context.lobby_state->with([&](LobbyState::Data& state) { state.cluster_statuses = std::move(views); });
}

boost::asio::awaitable<void> refresh_cluster_status(LobbySession& session, bool lobby_connected) {
  session.context->lobby_links->set_connected(session.cluster_id, lobby_connected);
  rebuild_cluster_statuses(*session.context);
  co_return;
}

}  // namespace zurera
