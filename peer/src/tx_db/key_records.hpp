#pragma once
// Key material that must survive a restart: a room's static X25519 pair, the
// swarm node identity key of a peer id and the peer signing seed. Plain
// blocking calls (each one transaction on the caller's thread): call them from
// a blocking job, not from a runtime thread. They store and return exactly the
// bytes they are given; nothing stored is not an error.
#include <optional>
#include <string>

#include "platform/core/bytes.hpp"
#include "platform/core/result.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

Result<std::optional<Bytes>> room_key_record_get(const TxDb& db, const std::string& room_id);
Result<void> room_key_record_put(const TxDb& db, const std::string& room_id, ByteView key_blob);

Result<std::optional<Bytes>> libp2p_key_record_get(const TxDb& db, const std::string& peer_id);
Result<void> libp2p_key_record_put(const TxDb& db, const std::string& peer_id, ByteView key_protobuf);

Result<std::optional<std::string>> peer_auth_key_record_get(const TxDb& db);
Result<void> peer_auth_key_record_put(const TxDb& db, const std::string& seed_hex);

// First use of a key that is created once: inside one write transaction, the
// stored payload when there is one, else `fresh` stored and returned. Two
// racing first uses therefore both go on with the one key that was stored.
Result<Bytes> libp2p_key_record_get_or_create(const TxDb& db, const std::string& peer_id, ByteView fresh);
Result<std::string> peer_auth_key_record_get_or_create(const TxDb& db, const std::string& fresh_seed_hex);

}  // namespace zurera
