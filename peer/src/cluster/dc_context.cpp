#include "cluster/dc_context.hpp"

#include "platform/runtime/run_blocking.hpp"

namespace zurera {

std::uint64_t compact_json_size(const nlohmann::json& body) {
  try {
    return body.dump().size();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::string DataChannelBooks::own_peer_id() const {
  if (!context_.config) return {};
  return context_.config->read([](const ClientConfig& config) { return config.peer_id.value_or(""); });
}

ClientConfig DataChannelBooks::config() const {
  if (!context_.config) return ClientConfig{};
  return context_.config->read([](const ClientConfig& config) { return config; });
}

std::optional<RoomKeyPair> DataChannelBooks::cached_room_pair(const std::string& room_id, const SecretKey32& root) {
  std::lock_guard lock(keys_mutex_);
  auto found = room_pairs_.find(room_id);
  if (found == room_pairs_.end() || found->second.root.bytes() != root.bytes())
    return std::nullopt;
  return found->second.pair;
}

void DataChannelBooks::keep_room_pair(const std::string& room_id, const SecretKey32& root, const RoomKeyPair& pair) {
  std::lock_guard lock(keys_mutex_);
  room_pairs_.insert_or_assign(room_id, CachedPair{root, pair});
}

bool DataChannelBooks::admit_proof(const ProxyAuthProof& proof, const std::string& remote_peer,
                                   const std::string& req_id) {
  std::lock_guard lock(keys_mutex_);
  return proofs_.admit(proof, remote_peer, req_id, proxy_auth_now());
}

namespace {

// The store job, built outside the coroutine (g++ 12 and lambdas made inside one).
auto room_pair_job(TxDb db, std::string room_id, SecretKey32 root) {
  return [db = std::move(db), room_id = std::move(room_id), root = std::move(root)] {
    return room_static_keypair(db, room_id, root);
  };
}

}  // namespace

boost::asio::awaitable<Result<RoomKeys>> room_keys_for(std::shared_ptr<DataChannelBooks> books, std::string room_id) {
  const ClientConfig config = books->config();
  const auto secret = room_secret_for(config, room_id);
  if (!secret) co_return fail("no room secret for " + room_id);
  const SecretKey32 root = derive_room_root(*secret, room_id);
  if (auto cached = books->cached_room_pair(room_id, root)) {
    RoomKeys keys{root, std::move(*cached)};
    co_return keys;
  }
  const TxDb& db = books->context().tx_db;
  auto job = room_pair_job(db, room_id, root);
  Result<RoomKeyPair> pair = co_await platform::runtime::run_blocking(db.jobs().pool(), std::move(job));
  if (!pair) co_return fail(pair.error());
  books->keep_room_pair(room_id, root, *pair);
  RoomKeys keys{root, std::move(*pair)};
  co_return keys;
}

}  // namespace zurera
