/*
 * Tells the lobby which models this peer offers to a cluster, and withdraws them on maintenance,
 * when no server is attached, or on leaving. Each advertisement is reduced to a fingerprint kept
 * in the session, so an unchanged one is not sent again unless forced. The shared lobby state gets
 * its own copy of the catalogue, tracked by a generation number apart from the fingerprint. Polls
 * go through a guard that skips sessions which are unregistered, ended or leaving.
 */
#include "lobby_session/advertisement.hpp"

#include "llm_backend/advertised_models.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "lobby_session/session_loop.hpp"
#include "platform/core/console.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using platform::http::NetResult;

// The pointer refers into config and is null when the cluster is unknown. Use it only while that
// config is held, as cluster_accepting_jobs does inside its read callback.
const ClusterMembership* find_cluster_membership(const ClientConfig& config, const std::string& cluster_id) {
  for (const auto& membership : config.clusters) {
    if (membership.cluster_id == cluster_id) return &membership;
  }
  return nullptr;
}

bool cluster_accepting_jobs(const LobbySession& session) {
  return session.context->config->read([&](const ClientConfig& config) {
    const ClusterMembership* membership = find_cluster_membership(config, session.cluster_id);
    // Only an explicit false stops jobs: an unknown cluster or an unset accepting_jobs counts as
    // accepting.
    return !membership || membership->accepting_jobs.value_or(true);
  });
}

// Unknown parts show as "?": a location with city Oslo and no country gives " from Oslo, ?". No
// location at all gives an empty text, so it can be appended unconditionally.
std::string location_suffix(const std::optional<PeerInfo>& location) {
  if (!location) return {};
  return " from " + location->city.value_or("?") + ", " + location->country.value_or("?");
}

namespace {

// Records what the session is about to advertise; false when it advertised
// just that last and nothing forces a resend.
bool record_fingerprint(LobbySession& session, bool force, std::string_view fingerprint) {
  return session.advertised_fingerprint.with([&](std::optional<std::string>& last) {
    // An empty last never equals a fingerprint, so a session's first advertisement always goes
    // out. The comparison and the update share one callback, so two callers cannot both find the
    // same fingerprint new.
    if (!force && last == fingerprint) return false;
    last = std::string(fingerprint);
    return true;
  });
}

asio::awaitable<NetResult<void>> send_models(LobbySession& session, std::vector<nlohmann::json> models,
                                             std::optional<GpuHostStatus> gpu_host, bool accepting) {
  ProtocolMessage::UpdateModels update;
  update.models = std::move(models);
  update.gpu_host = std::move(gpu_host);
  update.accepting_jobs = accepting;
  const ProtocolMessage message{std::move(update)};
  co_return co_await send_lobby_message(session, message);
}

}  // namespace

asio::awaitable<void> leave_lobby(LobbySession& session) {
  // Set before the first suspension, so a poll that starts while the empty list is being sent sees
  // it and does not advertise the models again.
  session.leaving = true;
  auto gpu_host = session.context->lobby_state->with([](LobbyState::Data& s) { return s.gpu_host; });
  std::vector<nlohmann::json> none;
  auto sent = co_await send_models(session, std::move(none), std::move(gpu_host), false);
  if (sent) console::out("📤 Cleared model advertisements (leaving cluster " + session.cluster_id + ")");
  // Closes whether or not the empty list could be sent; a failed send merely skips the message
  // above.
  co_await session.close();
}

asio::awaitable<NetResult<void>> advertise_models_to_lobby(LobbySession& session, bool force) {
  LobbySessionContext& context = *session.context;
  LobbyState& lobby = *context.lobby_state;
  // Read before the catalogue snapshot is taken. If the catalogue changes in between, the stored
  // number is the older one and the next call looks again, where reading it afterwards could hide
  // the change. Without a counter the version is 0.
  const std::uint64_t version = context.catalog_generation ? context.catalog_generation->load() : 0;

  // Maintenance is tested first, so it wins over whatever servers are attached. The local model
  // lists in the lobby state stay as they are, since the models still exist here and are just not
  // offered.
  if (!cluster_accepting_jobs(session)) {
    if (!record_fingerprint(session, force, kMaintenanceFingerprint)) co_return NetResult<void>();
    auto gpu_host = lobby.with([&](LobbyState::Data& s) {
      s.advertisement_fingerprint = std::string(kMaintenanceFingerprint);
      return s.gpu_host;
    });
    std::vector<nlohmann::json> none;
    if (auto sent = co_await send_models(session, std::move(none), std::move(gpu_host), false); !sent)
      co_return sent;
    console::out("🛠️ Maintenance mode — cleared model advertisements (room: " + session.cluster_id +
                 ")");
    co_return NetResult<void>();
  }

  if (context.llm_registry->attached_server_count() == 0) {
    struct Copied {
      std::optional<GpuHostStatus> gpu_host;
      std::optional<PeerInfo> peer_info;
    };
    // Repeated polls with no server attached stop here after the first, so the empty list is not
    // sent on each of them.
    if (!record_fingerprint(session, force, kNoLlmFingerprint)) co_return NetResult<void>();
    // With no server left, the local lists are emptied too, not just the advertisement. What the
    // later send and message need is copied out in the same callback, so the lobby state is not
    // held across the send.
    auto copied = lobby.with([&](LobbyState::Data& s) {
      s.local_model_names.clear();
      s.local_models.clear();
      s.local_model_collisions.clear();
      s.advertisement_fingerprint = std::string(kNoLlmFingerprint);
      return Copied{s.gpu_host, s.peer_info};
    });
    session.advertised_version.store(version);
    std::vector<nlohmann::json> none;
    const bool accepting = cluster_accepting_jobs(session);
    if (auto sent = co_await send_models(session, std::move(none), std::move(copied.gpu_host), accepting);
        !sent) {
      co_return sent;
    }
    console::out("📤 Cleared model advertisements (no LLM servers attached)" +
                 location_suffix(copied.peer_info));
    co_return NetResult<void>();
  }

  auto peer_info = lobby.with([](LobbyState::Data& s) { return s.peer_info; });
  // What the servers last answered: the session never waits for a listing.
  // Before the first answer there is nothing to say; the listing that brings
  // it has the session advertise again.
  std::optional<LocalCatalog> installed = context.llm_registry->catalog_snapshot();
  if (!installed) co_return NetResult<void>();
  LocalCatalog catalog = std::move(*installed);
  // The entries are the part of the catalogue the configuration lets out, while the lobby state
  // below receives the full catalogue.
  std::vector<nlohmann::json> entries = context.config->read(
      [&](const ClientConfig& config) { return collect_model_names(catalog.entries, config).entries; });
  // The GPU status is part of the fingerprint, so a change in it triggers a send even when the
  // model list is the same.
  const std::string fingerprint = advertised_models_with_gpu(entries, catalog.gpu_status);
  // A new catalogue whose advertised part is unchanged (a hidden model's
  // state, the models of a server that lends to no cluster) goes into the
  // lobby state's copy alone.
  const bool send = record_fingerprint(session, force, fingerprint);
  // Three outcomes follow. Same fingerprint and same version: nothing to do. Same fingerprint but
  // version 7 become 8: the lobby state is refreshed, 8 is stored and nothing is sent. New
  // fingerprint or force: refresh and send.
  if (!send && session.advertised_version.load() == version) co_return NetResult<void>();
  lobby.with([&](LobbyState::Data& s) {
    s.local_model_names = catalog.model_names;
    s.local_models = catalog.entries;
    s.advertisement_fingerprint = fingerprint;
    // Copied here because the send below moves gpu_status out of the catalogue.
    s.gpu_host = catalog.gpu_status;
    s.local_model_collisions = catalog.collisions;
  });
  session.advertised_version.store(version);
  if (!send) co_return NetResult<void>();
  std::size_t loaded = 0;
  for (const auto& entry : entries) {
    const auto status = entry.find("_status");
    // Counts an entry only when "_status" is an object whose "loaded" is the boolean true. A
    // missing "loaded" yields null, which does not equal true, so such a model is advertised but
    // not counted as loaded.
    if (status != entry.end() && status->is_object() && status->value("loaded", nlohmann::json()) == true)
      ++loaded;
  }
  // Taken now because entries is moved into the message before the count is printed.
  const std::size_t count = entries.size();
  // Read afresh, so the message carries the setting as it stands right before the send and not as
  // it was at the top.
  const bool accepting = cluster_accepting_jobs(session);
  if (auto sent = co_await send_models(session, std::move(entries), std::move(catalog.gpu_status), accepting);
      !sent) {
    co_return sent;
  }
  console::out("📤 Advertised " + std::to_string(count) + " models (" + std::to_string(loaded) +
               " loaded) to lobby" + location_suffix(peer_info));
  co_return NetResult<void>();
}

// Holds the session by shared pointer, which keeps it alive while the send is suspended. A failure
// is printed and goes no further, so the caller has no error to handle.
asio::awaitable<void> advertise_when_registered(std::shared_ptr<LobbySession> session) {
  if (!session->registered || session->ended || session->leaving) co_return;
  auto advertised = co_await advertise_models_to_lobby(*session, false);
  if (!advertised) console::err("⚠️ Model poll failed: " + advertised.error());
}

platform::tasks::TaskHandle start_lobby_listing(const std::shared_ptr<LobbySession>& session) {
  const LobbySessionContext& context = *session->context;
  // The listing is started on the session's strand, and the returned handle passes to the caller.
  return start_catalog_listing(session->strand, context.llm_registry, context.gpu_probe);
}

}  // namespace zurera
