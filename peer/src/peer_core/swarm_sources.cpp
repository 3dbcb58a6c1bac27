/*
 * Connects the shared state to the swarm nodes through callbacks. Outward, a refresh fills a small
 * cell from the last catalogue snapshot, and the advertisement is copied from that cell together
 * with the peer's location. Inward, a swarm's merged model list is stored and the network
 * catalogue rebuilt, while a separate refresher composes the swarm status records. Callbacks that
 * need the whole state hold it weakly and do nothing once it is gone, so they do not prolong its
 * life.
 */
#include "peer_core/swarm_sources.hpp"

#include <mutex>

#include "llm_backend/advertised_models.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "network/view_builders.hpp"
#include "p2p_proxy/room_key_cache.hpp"
#include "p2p_proxy/room_keys.hpp"
#include "platform/core/unix_clock.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/runtime/run_blocking.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

// What the swarm nodes advertise, refreshed before each announcement.
struct AdvertisementCell {
  // Guards both fields below. No holder suspends or calls into the shared state while it has the
  // lock.
  std::mutex mutex;
  std::vector<nlohmann::json> models;
  std::optional<GpuHostStatus> gpu_host;
};

// From what the servers last answered: a node never waits for a listing (the
// catalogue ticks list them beside the nodes). Before the first answer the
// cell stays as it is.
asio::awaitable<void> refresh_advertisement(std::shared_ptr<AppState> state,
                                            std::shared_ptr<AdvertisementCell> cell) {
  // With no server attached there is nothing to offer, so the list is emptied at once and not left
  // at its last content. The GPU record is kept. This differs from a missing snapshot below, which
  // changes nothing.
  if (state->llm_registry->attached_server_count() == 0) {
    std::lock_guard lock(cell->mutex);
    cell->models.clear();
    co_return;
  }
  std::optional<LocalCatalog> catalog = state->llm_registry->catalog_snapshot();
  if (!catalog) co_return;
  // Collected before the cell is locked, so that the lock covers only the moves and a reader is
  // not held up by the configuration read.
  auto models = state->config->read(
      [&](const ClientConfig& config) { return collect_model_names(catalog->entries, config).entries; });
  std::lock_guard lock(cell->mutex);
  cell->models = std::move(models);
  // A snapshot without a GPU status leaves the last known one in place.
  if (catalog->gpu_status) cell->gpu_host = std::move(catalog->gpu_status);
}

// The arguments are taken by value so that they live in the coroutine's frame, and the strong
// reference made here keeps the state alive until the refresh ends.
asio::awaitable<void> refresh_if_running(std::weak_ptr<AppState> weak,
                                         std::shared_ptr<AdvertisementCell> cell) {
  if (auto state = weak.lock()) co_await refresh_advertisement(std::move(state), std::move(cell));
}

void store_swarm_models(AppState& state, const std::string& swarm_id, ModelList models) {
  // Stored before the rebuild, which works from the stored lists and would otherwise publish the
  // catalogue without this one.
  state.network_models->set_models(NetworkKind::swarm, swarm_id,
                                   std::make_shared<const ModelList>(std::move(models)));
  rebuild_network_catalog(*state.network_models, network_catalog_publisher(state));
}

// The room's static public key in hex, derived from the configured room
// secret: from the room key cache once the store is known to hold the pair,
// else a store job; none when there is no secret or the store fails.
asio::awaitable<std::optional<std::string>> room_static_pk_hex(std::weak_ptr<AppState> weak,
                                                               std::string room_id) {
  auto state = weak.lock();
  if (!state) co_return std::nullopt;
  ClientConfig config = state->config->snapshot();
  TxDb db = state->tx_db;
  // Both lookups must succeed to answer without a store job: the room's keys from the cache, and
  // the static pair known for exactly that root. If either is missing, the job below derives the
  // key.
  if (const auto keys = room_key_cache().keys_for(config, room_id)) {
    if (const auto known = known_room_static_keypair(db, room_id, keys->root)) {
      co_return platform::crypto::to_hex(known->public_key);
    }
  }
  // The pool is fetched first because the next statement moves the store handle into the job,
  // which owns copies of all it uses.
  auto pool = db.jobs().pool();
  auto job = [db = std::move(db), config = std::move(config), room_id = std::move(room_id)] {
    return derive_room_static_key(db, config, room_id);
  };
  const auto key = co_await platform::runtime::run_blocking(std::move(pool), std::move(job));
  if (!key) co_return std::nullopt;
  co_return platform::crypto::to_hex(*key);
}

}  // namespace

SwarmCatalogSources swarm_catalog_sources(const std::shared_ptr<AppState>& state) {
  // One cell shared by the refresh and advertised callbacks; it lives as long as either of them.
  auto cell = std::make_shared<AdvertisementCell>();
  const std::weak_ptr<AppState> weak = state;
  SwarmCatalogSources sources;
  sources.refresh = [weak, cell] { return refresh_if_running(weak, cell); };
  // Starts a listing and hands back its task without waiting for it. No handle means that nothing
  // was started.
  sources.relist =
      [weak](const asio::any_io_executor& executor) -> std::optional<platform::tasks::TaskHandle> {
    auto state = weak.lock();
    if (!state || state->llm_registry->attached_server_count() == 0) return std::nullopt;
    return start_catalog_listing(executor, state->llm_registry, state->gpu_probe);
  };
  // Holds the peer state itself, not the weak reference, so it needs no check. The cell's lock is
  // released before the peer state is visited, so the two are not held together.
  sources.advertised = [cell, peer = state->peer_state] {
    LocalAdvertisement advertised;
    {
      std::lock_guard lock(cell->mutex);
      advertised.models = cell->models;
      advertised.gpu_host = cell->gpu_host;
    }
    advertised.peer_info = peer->with([](PeerStateRecord& current) { return current.location; });
    return advertised;
  };
  sources.room_static_pk = [weak](std::string room_id) {
    return room_static_pk_hex(weak, std::move(room_id));
  };
  sources.swarm_models = [weak](const std::string& swarm_id, ModelList models) {
    if (auto state = weak.lock()) store_swarm_models(*state, swarm_id, std::move(models));
  };
  return sources;
}

std::function<void()> swarm_views_refresher(const std::shared_ptr<AppState>& state,
                                            std::shared_ptr<SwarmLinks> links) {
  return [weak = std::weak_ptr<AppState>(state), links = std::move(links)] {
    auto state = weak.lock();
    if (!state) return;
    const ClientConfig config = state->config->snapshot();
    // The table is copied out so that the views are built without occupying it.
    const ConnectionTable connections =
        state->connections->with([](ConnectionTable& table) { return table; });
    SessionStates nodes;
    for (const auto& membership : config.swarms)
      nodes[membership.swarm_id] = links->connected(membership.swarm_id);
    // Without a GPU monitor the thermal guard counts as inactive.
    const bool thermal = state->gpu_monitor && state->gpu_monitor->snapshot().gpu_thermal_guard.active;
    auto views = build_swarm_runtime_views(config.swarms, connections, nodes, thermal, config,
                                           static_cast<std::int64_t>(unix_seconds_now()));
    const CatalogSnapshot models = state->network_models->begin_rebuild();
    // The call fills cluster and swarm views alike; only swarms are wanted here, so it gets an
    // empty cluster list.
    std::vector<ClusterStatusView> no_clusters;
    apply_network_models(no_clusters, views, models);
    // A swarm with no model list yet gets an empty one, so published records carry no null list.
    for (auto& view : views) {
      if (!view.network_models) view.network_models = std::make_shared<const ModelList>();
    }
    // The records are replaced as a whole, so a swarm that has left the configuration disappears
    // from them.
    state->peer_state->with([&](PeerStateRecord& peer) { peer.swarm_views = std::move(views); });
  };
}

std::function<void(const std::string&)> swarm_models_remover(const std::shared_ptr<AppState>& state) {
  return [weak = std::weak_ptr<AppState>(state)](const std::string& swarm_id) {
    auto state = weak.lock();
    if (!state) return;
    state->network_models->erase_models(NetworkKind::swarm, swarm_id);
    rebuild_network_catalog(*state->network_models, network_catalog_publisher(*state));
  };
}

}  // namespace zurera
