#pragma once
// What the road of a remote request sees of the peer core, on both of its
// ends: the configuration (memberships, room secrets, request defaults), the
// store, the attached servers, the per-peer request tracker, the lobby sockets
// of the cluster sessions (usage reports) and this process's inference vault.
// The rooms' keys come from the process's room key cache
// (p2p_proxy/room_key_cache.hpp). One context serves every request
// of a transport (a swarm manager's nodes, the data channels of the cluster
// sessions, the vault); the members left unset are not used.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/shared_client_config.hpp"
#include "llm_registry/llm_registry.hpp"
#include "lobby/lobby_socket_sink.hpp"
#include "network/request_tracker.hpp"
#include "p2p_protocol/stream_message.hpp"
#include "p2p_proxy/room_key_cache.hpp"
#include "p2p_proxy/room_keys.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// The network a request travels in: it decides the room, the maintenance
// switch, and how the transaction is recorded (a cluster's is also reported
// to the lobby).
enum class RoadNetwork { swarm, cluster };

struct RoadContext {
  explicit RoadContext(TxDb db) : tx_db(std::move(db)) {}

  std::shared_ptr<SharedClientConfig> config;
  TxDb tx_db;
  // The attached servers that serve the requests of other peers (none:
  // "backend not configured").
  std::shared_ptr<const LlmRegistry> llm_registry;
  std::shared_ptr<RequestRateTracker> request_rates;
  // The lobby socket of a cluster's session, for its usage reports (none: the
  // report is not sent; the transaction is still recorded).
  std::function<std::shared_ptr<LobbySocketSink>(const std::string& cluster_id)> usage_sink;
  // One exchange with this process's inference vault: a sealed request out,
  // its one reply back (an error reply when the exchange fails).
  std::function<boost::asio::awaitable<StreamMessage>(EncryptedProxyRequest)> vault;
};

using SharedRoadContext = std::shared_ptr<const RoadContext>;

// A context over the peer core's parts (each may be null); the transport adds
// what is its own (its vault exchange, the lobby sockets of its sessions).
std::shared_ptr<RoadContext> make_road_context(TxDb db, std::shared_ptr<SharedClientConfig> config,
                                               std::shared_ptr<const LlmRegistry> llm_registry,
                                               std::shared_ptr<RequestRateTracker> request_rates);

// The room's secret, from the configuration as it is now (none without one).
std::optional<std::string> road_room_secret(const RoadContext& ctx, const std::string& room_id);
// The room's keys under its secret as it is now (none without one).
std::shared_ptr<const RoomKeys> road_room_cached_keys(const RoadContext& ctx, const std::string& room_id);

// The room's root and static pair, the pair kept in the store: "no room
// secret for {}" without a secret, else at once once the store is known to
// hold the pair, else after a job on the store's pool.
boost::asio::awaitable<Result<RoomKeys>> road_room_keys(SharedRoadContext ctx, std::string room_id);

// The model a request body names ("unknown" when it names none as a string),
// and the length of its compact JSON text (0 when it cannot be written).
std::string road_model_of(const nlohmann::json& body);
std::uint64_t road_body_bytes(const nlohmann::json& body);

}  // namespace zurera
