#pragma once
// The nine record models: id, version, fields in stored order, primary key and
// secondary keys. Each model has one primary table ("{id}_{version}_{key}":
// primary key -> stored value) and one index table per secondary key
// (secondary key value -> primary keys), kept in step on every write.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core/result.hpp"
#include "tx_db/record_bytes.hpp"
#include "tx_db/records.hpp"

namespace zurera {

enum class KeyKind { text, u64 };

struct KeyDefinition {
  std::string table;  // "{id}_{version}_{field}"
  KeyKind kind = KeyKind::text;
  bool unique = false;
  bool optional = false;
};

struct ModelDefinition {
  std::uint32_t id = 0;
  std::uint32_t version = 1;
  std::string record;  // the record type's name
  KeyDefinition primary;
  std::vector<KeyDefinition> secondary;
};

// The process-wide model set, built once on first use (thread-safe), in the
// order PeerRecord, PeerTransaction, BlockedPeerRecord, LlmServerSecretRecord,
// LlmServerAdminTokenRecord, Libp2pKeyRecord, RoomKeyRecord, PeerAuthKeyRecord,
// ChatSessionRecord.
const std::vector<ModelDefinition>& define_tx_db_models();

namespace tx_db {

inline constexpr std::uint32_t kModelVersion = 1;

template <class R, class M>
struct Key {
  std::string_view field;
  M R::*member;
};

// What each record type declares: its id, its fields in stored order, its
// primary key and its secondary keys.
template <class R>
struct Model;

template <>
struct Model<PeerRecord> {
  using R = PeerRecord;
  static constexpr std::uint32_t kId = 1;
  static constexpr std::string_view kName = "PeerRecord";
  static constexpr auto fields = std::tuple{&R::peer_id, &R::first_seen_unix, &R::last_seen_unix};
  static constexpr auto primary = Key<R, std::string>{"peer_id", &R::peer_id};
  static constexpr auto secondary = std::tuple{Key<R, std::uint64_t>{"last_seen_unix", &R::last_seen_unix}};
};

template <>
struct Model<PeerTransaction> {
  using R = PeerTransaction;
  static constexpr std::uint32_t kId = 2;
  static constexpr std::string_view kName = "PeerTransaction";
  static constexpr auto fields = std::tuple{&R::req_id,
                                            &R::consumer_peer_id,
                                            &R::provider_peer_id,
                                            &R::model,
                                            &R::counterparty_peer_id,
                                            &R::status,
                                            &R::reported_at_unix,
                                            &R::role,
                                            &R::prompt_tokens,
                                            &R::completion_tokens,
                                            &R::total_tokens,
                                            &R::consumer_credit_delta,
                                            &R::provider_credit_delta,
                                            &R::local_credit_delta,
                                            &R::same_service,
                                            &R::settled_at_unix};
  static constexpr auto primary = Key<R, std::string>{"req_id", &R::req_id};
  static constexpr auto secondary =
      std::tuple{Key<R, std::string>{"status", &R::status},
                 Key<R, std::string>{"provider_peer_id", &R::provider_peer_id},
                 Key<R, std::string>{"model", &R::model},
                 Key<R, std::uint64_t>{"reported_at_unix", &R::reported_at_unix},
                 Key<R, std::string>{"consumer_peer_id", &R::consumer_peer_id},
                 Key<R, std::string>{"counterparty_peer_id", &R::counterparty_peer_id}};
};

template <>
struct Model<BlockedPeerRecord> {
  using R = BlockedPeerRecord;
  static constexpr std::uint32_t kId = 3;
  static constexpr std::string_view kName = "BlockedPeerRecord";
  static constexpr auto fields = std::tuple{&R::peer_id, &R::blocked_at_unix, &R::source, &R::reason};
  static constexpr auto primary = Key<R, std::string>{"peer_id", &R::peer_id};
  static constexpr auto secondary = std::tuple{Key<R, std::string>{"source", &R::source}};
};

template <>
struct Model<LlmServerSecretRecord> {
  using R = LlmServerSecretRecord;
  static constexpr std::uint32_t kId = 4;
  static constexpr std::string_view kName = "LlmServerSecretRecord";
  static constexpr auto fields = std::tuple{&R::server_id, &R::nonce, &R::ciphertext};
  static constexpr auto primary = Key<R, std::string>{"server_id", &R::server_id};
  static constexpr auto secondary = std::tuple{};
};

template <>
struct Model<Libp2pKeyRecord> {
  using R = Libp2pKeyRecord;
  static constexpr std::uint32_t kId = 5;
  static constexpr std::string_view kName = "Libp2pKeyRecord";
  static constexpr auto fields = std::tuple{&R::zurera_peer_id, &R::key_protobuf};
  static constexpr auto primary = Key<R, std::string>{"zurera_peer_id", &R::zurera_peer_id};
  static constexpr auto secondary = std::tuple{};
};

template <>
struct Model<RoomKeyRecord> {
  using R = RoomKeyRecord;
  static constexpr std::uint32_t kId = 6;
  static constexpr std::string_view kName = "RoomKeyRecord";
  static constexpr auto fields = std::tuple{&R::room_id, &R::key_blob};
  static constexpr auto primary = Key<R, std::string>{"room_id", &R::room_id};
  static constexpr auto secondary = std::tuple{};
};

template <>
struct Model<PeerAuthKeyRecord> {
  using R = PeerAuthKeyRecord;
  static constexpr std::uint32_t kId = 7;
  static constexpr std::string_view kName = "PeerAuthKeyRecord";
  static constexpr auto fields = std::tuple{&R::record_id, &R::seed_hex};
  static constexpr auto primary = Key<R, std::string>{"record_id", &R::record_id};
  static constexpr auto secondary = std::tuple{};
};

template <>
struct Model<LlmServerAdminTokenRecord> {
  using R = LlmServerAdminTokenRecord;
  static constexpr std::uint32_t kId = 8;
  static constexpr std::string_view kName = "LlmServerAdminTokenRecord";
  static constexpr auto fields = std::tuple{&R::server_id, &R::nonce, &R::ciphertext};
  static constexpr auto primary = Key<R, std::string>{"server_id", &R::server_id};
  static constexpr auto secondary = std::tuple{};
};

template <>
struct Model<ChatSessionRecord> {
  using R = ChatSessionRecord;
  static constexpr std::uint32_t kId = 9;
  static constexpr std::string_view kName = "ChatSessionRecord";
  static constexpr auto fields =
      std::tuple{&R::id, &R::title, &R::model, &R::created_at_unix, &R::updated_at_unix, &R::messages_json};
  static constexpr auto primary = Key<R, std::string>{"id", &R::id};
  static constexpr auto secondary = std::tuple{Key<R, std::uint64_t>{"updated_at_unix", &R::updated_at_unix}};
};

// "{id}_{version}_{field}"
std::string table_name(std::uint32_t model_id, std::string_view field);

// The model's definition in the model set.
template <class R>
const ModelDefinition& definition() {
  static const ModelDefinition& found = []() -> const ModelDefinition& {
    for (const auto& model : define_tx_db_models()) {
      if (model.id == Model<R>::kId) return model;
    }
    std::abort();  // every record type is in the set
  }();
  return found;
}

template <class R>
Bytes encode(const R& record) {
  std::size_t size = kHeaderSize;
  std::apply([&](auto... member) { ((size += RecordWriter::size_of(record.*member)), ...); },
             Model<R>::fields);
  Bytes out;
  out.reserve(size);
  RecordWriter writer(out);
  writer.header(Model<R>::kId, kModelVersion);
  std::apply([&](auto... member) { (writer.field(record.*member), ...); }, Model<R>::fields);
  return out;
}

// Bytes after the last field are ignored.
template <class R>
Result<R> decode(ByteView value) {
  RecordReader reader(value);
  R record{};
  if (reader.header(Model<R>::kId)) {
    std::apply([&](auto... member) { (void)(reader.field(record.*member) && ...); }, Model<R>::fields);
  }
  if (!reader.error().empty()) return fail(std::string(Model<R>::kName) + ": " + reader.error());
  return record;
}

template <class R>
Bytes primary_key(const R& record) {
  return key_of(record.*(Model<R>::primary.member));
}

// One (index table, key value) per secondary key, in declaration order.
template <class R>
std::vector<std::pair<const std::string*, Bytes>> secondary_keys(const R& record) {
  std::vector<std::pair<const std::string*, Bytes>> out;
  const auto& tables = definition<R>().secondary;
  std::size_t i = 0;
  std::apply([&](auto... key) { (out.emplace_back(&tables[i++].table, key_of(record.*(key.member))), ...); },
             Model<R>::secondary);
  return out;
}

}  // namespace tx_db
}  // namespace zurera
