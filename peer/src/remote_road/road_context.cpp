#include "remote_road/road_context.hpp"

#include <nlohmann/json.hpp>

#include "platform/runtime/run_blocking.hpp"

namespace zurera {

namespace asio = boost::asio;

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

std::shared_ptr<const RoomKeys> road_room_cached_keys(const RoadContext& ctx, const std::string& room_id) {
  if (!ctx.config) return nullptr;
  return ctx.config->read(
      [&](const ClientConfig& config) { return room_key_cache().keys_for(config, room_id); });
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
  const auto cached = road_room_cached_keys(*ctx, room_id);
  if (!cached) co_return fail("no room secret for " + room_id);
  RoomKeys keys = *cached;
  // The store holds the room's pair once it has been asked for it.
  if (known_room_static_keypair(ctx->tx_db, room_id, keys.root)) co_return keys;
  auto job = room_pair_job(ctx->tx_db, room_id, keys.root);
  Result<RoomKeyPair> pair =
      co_await platform::runtime::run_blocking(ctx->tx_db.jobs().pool(), std::move(job));
  if (!pair) co_return fail(pair.error());
  keys.pair = std::move(*pair);
  co_return keys;
}

std::string road_model_of(const nlohmann::json& body) {
  auto found = body.is_object() ? body.find("model") : body.end();
  return body.is_object() && found != body.end() && found->is_string() ? found->get<std::string>()
                                                                       : "unknown";
}

std::uint64_t road_body_bytes(const nlohmann::json& body) {
  try {
    return body.dump().size();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
}

}  // namespace zurera
