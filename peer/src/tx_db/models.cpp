#include "tx_db/models.hpp"

#include <cstdlib>
#include <type_traits>

namespace zurera {

namespace tx_db {

std::string table_name(std::uint32_t model_id, std::string_view field) {
  return std::to_string(model_id) + "_" + std::to_string(kModelVersion) + "_" + std::string(field);
}

namespace {

template <class M>
constexpr KeyKind kind_of() {
  static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::uint64_t>, "keys are text or u64");
  return std::is_same_v<M, std::string> ? KeyKind::text : KeyKind::u64;
}

template <class R, class M>
KeyDefinition key_definition(const Key<R, M>& key) {
  return KeyDefinition{table_name(Model<R>::kId, key.field), kind_of<M>(), false, false};
}

template <class R>
void register_model(std::vector<ModelDefinition>& set) {
  ModelDefinition model;
  model.id = Model<R>::kId;
  model.version = kModelVersion;
  model.record = std::string(Model<R>::kName);
  model.primary = key_definition(Model<R>::primary);
  model.primary.unique = true;
  std::apply([&](auto... key) { (model.secondary.push_back(key_definition(key)), ...); },
             Model<R>::secondary);
  for (const auto& known : set) {
    // Two models under one id and version are a programming error.
    if (known.id == model.id && known.version == model.version) std::abort();
  }
  set.push_back(std::move(model));
}

}  // namespace

}  // namespace tx_db

const std::vector<ModelDefinition>& define_tx_db_models() {
  static const std::vector<ModelDefinition> models = [] {
    std::vector<ModelDefinition> set;
    tx_db::register_model<PeerRecord>(set);
    tx_db::register_model<PeerTransaction>(set);
    tx_db::register_model<BlockedPeerRecord>(set);
    tx_db::register_model<LlmServerSecretRecord>(set);
    tx_db::register_model<LlmServerAdminTokenRecord>(set);
    tx_db::register_model<Libp2pKeyRecord>(set);
    tx_db::register_model<RoomKeyRecord>(set);
    tx_db::register_model<PeerAuthKeyRecord>(set);
    tx_db::register_model<ChatSessionRecord>(set);
    return set;
  }();
  return models;
}

}  // namespace zurera
