#include "tx_db/key_records.hpp"

#include "tx_db/room_key_memo.hpp"
#include "tx_db/table_ops.hpp"

namespace zurera {

namespace {

template <class R, class Payload>
Result<std::optional<Payload>> read_payload(const TxDb& db, const std::string& key, Payload R::*payload) {
  auto txn = db.store().begin_read();
  if (!txn) return std::unexpected(std::move(txn.error()));
  auto stored = tx_db::get_record<R>(*txn, tx_db::key_of(key));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<Payload>();
  return std::optional<Payload>(std::move((**stored).*payload));
}

template <class R>
Result<void> write_record(const TxDb& db, const R& record) {
  auto txn = db.store().begin_write();
  if (!txn) return std::unexpected(std::move(txn.error()));
  auto written = tx_db::upsert_record(*txn, record);
  if (!written) return written;
  return txn->commit();
}

template <class R, class Payload>
Result<Payload> get_or_create(const TxDb& db, R fresh, Payload R::*payload) {
  auto txn = db.store().begin_write();
  if (!txn) return std::unexpected(std::move(txn.error()));
  auto stored = tx_db::get_record<R>(*txn, tx_db::primary_key(fresh));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return std::move((**stored).*payload);
  auto written = tx_db::upsert_record(*txn, fresh);
  if (!written) return std::unexpected(std::move(written.error()));
  auto committed = txn->commit();
  if (!committed) return std::unexpected(std::move(committed.error()));
  return std::move(fresh.*payload);
}

}  // namespace

Result<std::optional<Bytes>> room_key_record_get(const TxDb& db, const std::string& room_id) {
  return read_payload(db, room_id, &RoomKeyRecord::key_blob);
}

Result<void> room_key_record_put(const TxDb& db, const std::string& room_id, ByteView key_blob) {
  auto written = write_record(db, RoomKeyRecord{room_id, Bytes(key_blob.begin(), key_blob.end())});
  if (written) db.room_keys().remember(room_id, key_blob);
  return written;
}

Result<std::optional<Bytes>> libp2p_key_record_get(const TxDb& db, const std::string& peer_id) {
  return read_payload(db, peer_id, &Libp2pKeyRecord::key_protobuf);
}

Result<void> libp2p_key_record_put(const TxDb& db, const std::string& peer_id, ByteView key_protobuf) {
  return write_record(db, Libp2pKeyRecord{peer_id, Bytes(key_protobuf.begin(), key_protobuf.end())});
}

Result<std::optional<std::string>> peer_auth_key_record_get(const TxDb& db) {
  return read_payload(db, kPeerAuthRecordId, &PeerAuthKeyRecord::seed_hex);
}

Result<void> peer_auth_key_record_put(const TxDb& db, const std::string& seed_hex) {
  return write_record(db, PeerAuthKeyRecord{kPeerAuthRecordId, seed_hex});
}

Result<Bytes> libp2p_key_record_get_or_create(const TxDb& db, const std::string& peer_id, ByteView fresh) {
  return get_or_create(db, Libp2pKeyRecord{peer_id, Bytes(fresh.begin(), fresh.end())},
                       &Libp2pKeyRecord::key_protobuf);
}

Result<std::string> peer_auth_key_record_get_or_create(const TxDb& db, const std::string& fresh_seed_hex) {
  return get_or_create(db, PeerAuthKeyRecord{kPeerAuthRecordId, fresh_seed_hex},
                       &PeerAuthKeyRecord::seed_hex);
}

}  // namespace zurera
