/*
 * Turns the connection table into the list of views kept in the peer state. A full rebuild gathers
 * the store's data first, then a copy of the table and both clock readings, and hands them to the
 * builder. The two light refreshes rewrite only the ages or the traffic figures of views that
 * already exist, which works because a view carries its own connection time and, inside its
 * figures, the lifetime total.
 */
#include "network/connection_views.hpp"

#include "network/request_stats.hpp"
#include "platform/core/unix_clock.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/transaction_listing.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

// A record without a peer id falls back to its key up to the first '@': "p1@s2" gives "p1". A key
// with no '@' comes back whole, since npos is then the length.
std::string peer_of(const std::string& key, const ConnectionRecord& record) {
  if (!record.peer_id.empty()) return record.peer_id;
  return key.substr(0, key.find('@'));
}

// Whole seconds since `since`; 0 for a time from the future.
std::uint64_t age_secs(std::chrono::steady_clock::time_point since,
                       std::chrono::steady_clock::time_point now) {
  // The cast truncates towards zero, so 2.9 s counts as 2. The sign is tested before the
  // conversion because a negative count would wrap to a huge unsigned age.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  return age > 0 ? static_cast<std::uint64_t>(age) : 0;
}

}  // namespace

std::vector<ConnectionView> build_connection_views(const ConnectionTable& table,
                                                   const ConnectionViewInputs& inputs,
                                                   const TrackedRequests* tracked) {
  std::vector<ConnectionView> views;
  views.reserve(table.size());
  for (const auto& [key, record] : table) {
    ConnectionView view;
    view.peer_id = peer_of(key, record);
    view.cluster_id = record.cluster_id;
    view.swarm_id = record.swarm_id;
    view.direction = record.direction == ConnectionDirection::outbound ? "outbound" : "inbound";
    view.connected_at = record.connected_at;
    view.since_secs = age_secs(record.connected_at, inputs.now);
    view.data_channel_open = record.data_channel_open;
    view.attestation_flags = record.attestation_flags;
    view.blocked = inputs.blocked.contains(view.peer_id);
    if (tracked) {
      auto total = inputs.lifetime_tokens.find(view.peer_id);
      view.stats = update_peer_request_stats(
          *tracked, view.peer_id, total == inputs.lifetime_tokens.end() ? 0 : total->second, inputs.now_unix);
    }
    views.push_back(std::move(view));
  }
  return views;
}

void refresh_connection_ages(std::vector<ConnectionView>& views, std::chrono::steady_clock::time_point now) {
  for (auto& view : views) view.since_secs = age_secs(view.connected_at, now);
}

void refresh_connection_stats(std::vector<ConnectionView>& views, const RequestRateTracker& tracker,
                              std::uint64_t now_unix) {
  tracker.read([&](const TrackedRequests& tracked) {
    for (auto& view : views) {
      // Read from the old figures before the assignment below replaces them; a view built without
      // a tracker has none and passes 0.
      const std::uint64_t lifetime = view.stats ? view.stats->lifetime_tokens : 0;
      view.stats = update_peer_request_stats(tracked, view.peer_id, lifetime, now_unix);
    }
  });
}

asio::awaitable<void> refresh_connection_views(const ConnectionViewSources& sources) {
  ConnectionViewInputs inputs;
  // Both store reads can suspend, so they come before the table copy and the clock readings;
  // otherwise the views would be as old as the wait.
  if (auto blocked = co_await tx_db_list_blocked_peers(sources.tx_db)) {
    for (const auto& record : *blocked) inputs.blocked.insert(record.peer_id);
  }
  if (auto totals = co_await tx_db_load_transactions(sources.tx_db))
    inputs.lifetime_tokens = std::move(*totals);
  // Copied so that the views are built outside this with(), without nesting the tracker's read()
  // in it.
  const ConnectionTable table = sources.connections->with([](ConnectionTable& current) { return current; });
  inputs.now = std::chrono::steady_clock::now();
  inputs.now_unix = unix_seconds_now();
  // Built inside read(), so the pointer to the tracked records is used only while the callback
  // runs.
  auto views = sources.request_rates ? sources.request_rates->read([&](const TrackedRequests& tracked) {
    return build_connection_views(table, inputs, &tracked);
  })
                                     : build_connection_views(table, inputs, nullptr);
  sources.peer_state->with([&](PeerStateRecord& peer) { peer.runtime_views.connections = std::move(views); });
}

}  // namespace zurera
