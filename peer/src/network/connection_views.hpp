#pragma once
// The connection views of the client status: one per open peer connection of
// the managers, with its direction, age, whether the peer is blocked and its
// traffic figures. Rebuilt whenever a connection opens or closes and when a
// swarm is stopped; the client status takes their ages afresh and their
// traffic figures from the request tracker on every request
// (refresh_connection_ages, refresh_connection_stats).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "network/connection_table.hpp"
#include "network/peer_state.hpp"
#include "network/request_tracker.hpp"
#include "network/runtime_views.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

struct ConnectionViewInputs {
  std::unordered_set<std::string> blocked;                         // peer ids
  std::unordered_map<std::string, std::uint64_t> lifetime_tokens;  // peer id to its stored total
  std::chrono::steady_clock::time_point now;
  std::uint64_t now_unix = 0;  // the window of the traffic figures ends here
};

// One view per table entry (in the table's order). since_secs is the whole
// seconds since the record was made, 0 for a record from the future. Without
// the tracker's records the views carry no traffic figures.
std::vector<ConnectionView> build_connection_views(const ConnectionTable& table,
                                                   const ConnectionViewInputs& inputs,
                                                   const TrackedRequests* tracked);

struct ConnectionViewSources {
  TxDb tx_db;
  std::shared_ptr<SharedConnectionTable> connections;
  std::shared_ptr<RequestRateTracker> request_rates;  // none: views without statistics
  std::shared_ptr<PeerState> peer_state;
};

// The views' traffic figures as the tracker has them now; each view keeps the
// lifetime total it was built with.
void refresh_connection_stats(std::vector<ConnectionView>& views, const RequestRateTracker& tracker,
                              std::uint64_t now_unix);

// The views' ages (since_secs) as of `now`.
void refresh_connection_ages(std::vector<ConnectionView>& views, std::chrono::steady_clock::time_point now);

// Reads the blocked peers and the lifetime totals from the store (a store
// error gives none of them), copies the table, builds the views and replaces
// the peer state's list.
boost::asio::awaitable<void> refresh_connection_views(const ConnectionViewSources& sources);

}  // namespace zurera
