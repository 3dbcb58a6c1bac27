#pragma once
// Blocked peers: a peer whose requests this peer refuses and whom it does not
// choose as a provider. Source "local" (the user) or "system" (a lobby ban).
// The list is held in memory (tx_db/blocked_peer_cache.hpp): the check and
// the listing read the store only on first use and after a change.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tx_db/records.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Replaces any record of the peer whole; no reason stores the empty text.
boost::asio::awaitable<Result<void>> tx_db_block_peer(TxDb db, std::string peer_id, std::string source,
                                                      std::optional<std::string> reason);

// True when a record was removed, false when none existed.
boost::asio::awaitable<Result<bool>> tx_db_unblock_peer(TxDb db, std::string peer_id);

// Whether a record exists. Request paths ask this before serving a peer, so a
// store that cannot answer counts the peer as blocked (with a line on stderr):
// a broken database must not let a blocked peer through. An error only when
// the job itself fails. With the list held it answers without suspending.
boost::asio::awaitable<Result<bool>> tx_db_is_peer_blocked(TxDb db, std::string peer_id);

// Newest block first; equal times in ascending peer_id order.
boost::asio::awaitable<Result<std::vector<BlockedPeerRecord>>> tx_db_list_blocked_peers(TxDb db);

// For a writer of the list other than the two above (a test, a repair): the
// next check reads the list from the store again.
void tx_db_forget_blocked_peers(const TxDb& db);

}  // namespace zurera
