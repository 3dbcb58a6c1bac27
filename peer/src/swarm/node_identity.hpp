#pragma once
// The node key of a client peer id: one Ed25519 key pair, stored once, so
// every swarm node of the client has the same libp2p peer id across restarts.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/core/result.hpp"
#include "platform/libp2p/identity.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Reads the stored key of `peer_id`, or stores a fresh one (a race of two
// first uses keeps the one stored first). Errors: the store's text,
// "invalid stored libp2p key: {}" for a record that does not decode (left as
// it is).
boost::asio::awaitable<Result<platform::libp2p::Keypair>> load_or_create_node_key(TxDb db,
                                                                                  std::string peer_id);

}  // namespace zurera
