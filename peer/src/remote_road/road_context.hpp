#pragma once
// What the road of a remote request sees of the peer core, on both of its
// ends: the configuration (memberships, room secrets, request defaults), the
// store, the attached servers, the per-peer request tracker, the lobby sockets
// of the cluster sessions (usage reports), this process's inference vault, and
// the rooms' static key pairs once derived. One context serves every request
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
#include "p2p_proxy/room_keys.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// The network a request travels in: it decides the room, the maintenance
// switch, and how the transaction is recorded (a cluster's is also reported
// to the lobby).
enum class RoadNetwork { swarm, cluster };

struct RoomKeys {
  SecretKey32 root;
  RoomKeyPair pair;
};

// The rooms' static pairs as derived from their roots: the next request of a
// room needs no store job while the room's root stays the same. A mutex held
// for one lookup or change.
class RoomKeyCache {
 public:
  std::optional<RoomKeyPair> find(const std::string& room_id, const SecretKey32& root) const;
  void keep(const std::string& room_id, const RoomKeys& keys);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RoomKeys> keys_;
};

struct RoadContext {
  explicit RoadContext(TxDb db) : tx_db(std::move(db)) {}

  std::shared_ptr<SharedClientConfig> config;
  TxDb tx_db;
  // The attached servers that serve the requests of other peers (none:
  // "backend not configured").
  std::shared_ptr<const LlmRegistry> llm_registry;
  std::shared_ptr<RequestRateTracker> request_rates;
  std::shared_ptr<RoomKeyCache> room_keys = std::make_shared<RoomKeyCache>();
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
// The room's root, from its secret as it is now (none without one).
std::optional<SecretKey32> road_room_root(const RoadContext& ctx, const std::string& room_id);

// The room's root and static pair: "no room secret for {}" without a secret,
// else from the cache or the store (a job on its pool).
boost::asio::awaitable<Result<RoomKeys>> road_room_keys(SharedRoadContext ctx, std::string room_id);

// The model a request body names ("unknown" when it names none as a string),
// and the length of its compact JSON text (0 when it cannot be written).
std::string road_model_of(const nlohmann::json& body);
std::uint64_t road_body_bytes(const nlohmann::json& body);

}  // namespace zurera
