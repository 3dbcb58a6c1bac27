/*
 * Decides from the environment whether a container start should join a cluster unattended, and
 * carries the join out. run_container_bootstrap goes through its steps strictly in order: wait
 * until the lobby answers, take the identity from the environment, register, join the cluster,
 * then save. Each step needs the one before it, so a failure prints its line and returns, leaving
 * later steps undone. The configuration is changed in place along the way, and this code writes it
 * to disk only at the end.
 */
#include "peer_core/container_bootstrap.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/client_config_file.hpp"
#include "config/lobby_url.hpp"
#include "config/membership_ops.hpp"
#include "lobby/lobby_calls.hpp"
#include "platform/core/console.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using platform::core::env_var;

bool container_bootstrap_triggered() {
  // The second name is read only when the first is unset: a ZURERA_CLUSTER_NAME that is set but
  // blank hides ZURERA_ROOM_NAME, and the answer then rests on the room group alone.
  auto name = env_var("ZURERA_CLUSTER_NAME");
  if (!name) name = env_var("ZURERA_ROOM_NAME");
  if (name && !platform::core::is_blank(*name)) return true;
  // Being set is enough here; unlike the names, a blank group counts too.
  return env_var("ZURERA_ROOM_GROUP").has_value();
}

bool container_bootstrap_forced() {
  return env_var("ZURERA_FORCE_DOCKER_ROOM") == "1" || env_var("ZURERA_FORCE_DOCKER_CLUSTER") == "1";
}

asio::awaitable<bool> wait_for_lobby(const platform::http::Client& lobby, std::string lobby_host,
                                     std::chrono::milliseconds bound, std::chrono::milliseconds pause) {
  const std::string url = lobby_http_url(lobby_host, "/api/public/peers");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    platform::http::ClientRequest request;
    request.url = url;
    // Each request may use up the time that is left, but gets at least one pause. With a bound of
    // 120 s and a pause of 1 s, an attempt begun at 119.5 s still gets 1 s, so the wait can run
    // slightly past the bound.
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(pause)));
    const auto reply = co_await lobby.send(std::move(request));
    if (reply && reply->ok()) co_return true;
    // Gives up now if the next attempt would start after the deadline: with the same numbers, a
    // failure at 119.2 s ends the wait at once.
    if (std::chrono::steady_clock::now() + pause > deadline) co_return false;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {

std::string named_memberships(const ClientConfig& config) {
  std::string names;
  for (const auto& membership : config.clusters) {
    if (!membership.name) continue;
    if (!names.empty()) names += ", ";
    names += *membership.name;
  }
  return names;
}

}  // namespace

// g++ 12 reports a mismatched new/delete on coroutine frames whose promise has its
// own operator new/delete (a known false positive of its coroutine lowering).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_container_bootstrap(const platform::http::Client& lobby, ClientConfig& config,
                                              const TxDb& db,
                                              const std::optional<LobbyConfigResponse>& lobby_config,
                                              const RegisterPeer& register_peer,
                                              std::chrono::milliseconds wait_bound) {
  // A finished setup wins over the environment, so a container restart keeps its clusters. The
  // force variables lift this, and the steps below then run over the existing configuration.
  if (!container_bootstrap_forced() && !config.clusters.empty() && config.setup_complete) {
    console::out("Skipping Docker cluster bootstrap — using configured cluster(s): " +
                 named_memberships(config));
    co_return;
  }
  const std::string cluster_name = docker_cluster_name(config);

  const auto wait_secs = std::chrono::duration_cast<std::chrono::seconds>(wait_bound).count();
  console::out("⏳ Docker bootstrap: waiting for the lobby at " + lobby_http_url(config.lobby_host, "") +
               " (up to " + std::to_string(wait_secs) + " s)");
  const bool lobby_answered = co_await wait_for_lobby(lobby, config.lobby_host, wait_bound, kLobbyWaitPause);
  if (!lobby_answered) {
    console::err("⚠️ Docker bootstrap: the lobby did not answer within " + std::to_string(wait_secs) +
                 " s; starting without it");
    co_return;
  }

  // Must come before has_peer_id is read below, so that an identity given in the environment
  // counts as one.
  apply_identity_env(config);
  std::optional<LobbyConfigResponse> mode = lobby_config;
  if (!mode) {
    auto fetched = co_await fetch_lobby_config(lobby, config.lobby_host);
    if (fetched) mode = std::move(*fetched);
  }
  const auto credentials = service_credentials_from_env();
  const bool has_peer_id = config.peer_id.has_value();
  // Registering without a peer id or credentials is pointless in a known mode, so this ends early
  // with the hint. If the mode could not be fetched or is not a known one, registration is tried
  // anyway and its own error decides.
  if (mode && registration_mode_known(mode->peer_registration) && !has_peer_id && !credentials) {
    print_registration_pending();
    co_return;
  }
  // This failure stands when the caller passed an empty register_peer, so an absent function takes
  // the same path as a refused registration.
  Result<void> registered = fail("registration with the lobby is not available in this build");
  if (register_peer) registered = co_await register_peer(lobby, db, config, config.peer_id, credentials);
  if (!registered) {
    console::err("⚠️ Docker bootstrap registration skipped: " + registered.error());
    print_registration_pending();
    co_return;
  }

  auto joined = co_await join_cluster_via_lobby(lobby, config.lobby_host, cluster_name, std::nullopt);
  if (!joined) {
    console::err("⚠️ Docker bootstrap: " + joined.error());
    co_return;
  }
  upsert_cluster_membership(config, cluster_membership_from_lobby(*joined, std::string()));
  config.cluster = cluster_name;
  if (!config.llm_backend) config.llm_backend = "ollama";
  // Worked out afresh rather than just set: a forced run over a finished setup turns it back to
  // false if, say, no LLM server is attached. The membership must already be in config.clusters at
  // this point.
  config.setup_complete =
      config.peer_id && config.service_id && !config.clusters.empty() && has_attached_llm_server(config);
  if (auto saved = save_client_config(config); !saved) {
    console::err("⚠️ Docker bootstrap: " + saved.error());
    co_return;
  }
  console::out("Docker bootstrap: peer " + config.peer_id.value_or("") + " joined public cluster " +
               cluster_name + " (" + joined->cluster_id.to_string() + ")");
  if (!config.setup_complete) console::out("⏳ Attach an LLM server in the web UI to finish setup");
}
#pragma GCC diagnostic pop

}  // namespace zurera
