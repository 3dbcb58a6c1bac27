#pragma once
// Blocked peers: a peer whose requests this peer refuses and whom it does not
// choose as a provider. Source "local" (the user) or "system" (a lobby ban).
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
// the job itself fails.
boost::asio::awaitable<Result<bool>> tx_db_is_peer_blocked(TxDb db, std::string peer_id);

// Newest block first; equal times in ascending peer_id order.
boost::asio::awaitable<Result<std::vector<BlockedPeerRecord>>> tx_db_list_blocked_peers(TxDb db);

}  // namespace zurera
