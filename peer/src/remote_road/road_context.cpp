#include "remote_road/road_context.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto/compare.hpp"
#include "platform/runtime/run_blocking.hpp"

namespace zurera {

namespace asio = boost::asio;

std::optional<RoomKeyPair> RoomKeyCache::find(const std::string& room_id, const SecretKey32& root) const {
  std::lock_guard lock(mutex_);
  auto found = keys_.find(room_id);
  if (found == keys_.end() || !platform::crypto::constant_time_equal(found->second.root.view(), root.view()))
    return std::nullopt;
  return found->second.pair;
}

void RoomKeyCache::keep(const std::string& room_id, const RoomKeys& keys) {
  std::lock_guard lock(mutex_);
  keys_.insert_or_assign(room_id, keys);
}

std::shared_ptr<RoadContext> make_road_context(TxDb db, std::shared_ptr<SharedClientConfig> config,
                                               std::shared_ptr<const LlmRegistry> llm_registry,
                                               std::shared_ptr<RequestRateTracker> request_rates) {
  auto road = std::make_shared<RoadContext>(std::move(db));
  road->config = std::move(config);
  road->llm_registry = std::move(llm_registry);
  road->request_rates = std::move(request_rates);
  return road;
}

std::optional<std::string> road_room_secret(const RoadContext& ctx, const std::string& room_id) {
  if (!ctx.config) return std::nullopt;
  return ctx.config->read([&](const ClientConfig& config) { return room_secret_for(config, room_id); });
}

std::optional<SecretKey32> road_room_root(const RoadContext& ctx, const std::string& room_id) {
  const auto secret = road_room_secret(ctx, room_id);
  if (!secret) return std::nullopt;
  return derive_room_root(*secret, room_id);
}

namespace {

// The store job, built outside the coroutine (g++ 12 and lambdas made inside one).
auto room_pair_job(TxDb db, std::string room_id, SecretKey32 root) {
  return [db = std::move(db), room_id = std::move(room_id), root = std::move(root)] {
    return room_static_keypair(db, room_id, root);
  };
}

}  // namespace

asio::awaitable<Result<RoomKeys>> road_room_keys(SharedRoadContext ctx, std::string room_id) {
  auto root = road_room_root(*ctx, room_id);
  if (!root) co_return fail("no room secret for " + room_id);
  RoomKeys keys{std::move(*root), {}};
  if (auto cached = ctx->room_keys ? ctx->room_keys->find(room_id, keys.root) : std::nullopt) {
    keys.pair = std::move(*cached);
    co_return keys;
  }
  auto job = room_pair_job(ctx->tx_db, room_id, keys.root);
  Result<RoomKeyPair> pair = co_await platform::runtime::run_blocking(ctx->tx_db.jobs().pool(), std::move(job));
  if (!pair) co_return fail(pair.error());
  keys.pair = std::move(*pair);
  if (ctx->room_keys) ctx->room_keys->keep(room_id, keys);
  co_return keys;
}

std::string road_model_of(const nlohmann::json& body) {
  auto found = body.is_object() ? body.find("model") : body.end();
  return body.is_object() && found != body.end() && found->is_string() ? found->get<std::string>() : "unknown";
}

std::uint64_t road_body_bytes(const nlohmann::json& body) {
  try {
    return body.dump().size();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
}

}  // namespace zurera
