#pragma once
// What the encrypted data-channel service of the cluster sessions uses of
// the peer core, and the books it keeps across the channels of every
// cluster: the requests this peer sent and waits for (by cluster, then
// req_id), the road of the requests (its rooms' static key pairs cached
// there) and the proofs already taken.
//
// Locks: one plain mutex per table, held only for a lookup, an insert, a
// change or a removal, never across a suspension point and never two at once.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cluster/dc_seal.hpp"
#include "config/shared_client_config.hpp"
#include "llm_registry/llm_registry.hpp"
#include "lobby/lobby_socket_sink.hpp"
#include "network/peer_ids.hpp"
#include "network/reply_pump.hpp"
#include "network/request_tracker.hpp"
#include "p2p_proxy/proxy_auth.hpp"
#include "p2p_proxy/reply_pieces.hpp"
#include "platform/webrtc/data_channel.hpp"
#include "remote_road/provider_standing.hpp"
#include "remote_road/reply_relay.hpp"
#include "remote_road/road_context.hpp"
#include "sidecar/vault_endpoint.hpp"
#include "tx_db/token_usage.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

struct DataChannelServiceContext {
  explicit DataChannelServiceContext(TxDb db) : tx_db(std::move(db)) {}

  // Memberships (room secrets, maintenance), the own peer id, request defaults.
  std::shared_ptr<SharedClientConfig> config;
  TxDb tx_db;
  // The attached LLM servers that serve requests as provider.
  SharedLlmRegistry llm_registry;
  std::shared_ptr<RequestRateTracker> request_rates;
  // The lobby socket of a cluster's session, for usage reports (none: the
  // report is not sent; the transaction is still recorded).
  std::function<std::shared_ptr<LobbySocketSink>(const std::string& cluster_id)> usage_sink;
  // This process's inference vault: with the inference sidecar on, sealed
  // requests are served through it (ZURERA_INFERENCE_IPC_SOCKET names another).
  std::shared_ptr<const VaultEndpoint> vault;
};

// One request this peer sent over a data channel, until its reply ends.
struct SentDcRequest {
  // The channel it went on: only that channel's frames add to its reply.
  std::weak_ptr<platform::webrtc::DataChannel> channel;
  RelayedReply reply;
};

// The requests a cluster's channels carry, by request id.
using SentDcRequests = std::map<RequestId, SentDcRequest>;

class DataChannelBooks {
 public:
  explicit DataChannelBooks(DataChannelServiceContext context);
  const DataChannelServiceContext& context() const { return context_; }
  // The road of the requests served and sent on the channels.
  const SharedRoadContext& road() const { return road_; }

  std::string own_peer_id() const;
  ClientConfig config() const;

  // fn(SentDcRequests&) under the cluster table's lock; fn must not wait.
  template <typename F>
  auto with_requests(const ClusterId& cluster_id, F&& fn) {
    std::lock_guard lock(requests_mutex_);
    return std::forward<F>(fn)(requests_[cluster_id].sent);
  }
  // The same with how the cluster's providers rank from their replies
  // (remote_road/provider_standing.hpp): fn(SentDcRequests&, ProviderStanding&).
  template <typename F>
  auto with_standing(const ClusterId& cluster_id, F&& fn) {
    std::lock_guard lock(requests_mutex_);
    ClusterRequests& cluster = requests_[cluster_id];
    if (!cluster.standing) cluster.standing.emplace(standing_for(cluster_id));
    return std::forward<F>(fn)(cluster.sent, *cluster.standing);
  }
  // The friends of the cluster that rank behind now, each with the time of
  // its latest trouble: their server failed a request lately, or a request to
  // them has gone quiet far longer than their replies usually do.
  ProvidersBehind providers_behind(const ClusterId& cluster_id);

  // A proof is taken once per request, and within its window only from the
  // channel peer that presented it first.
  bool admit_proof(const ProxyAuthProof& proof, const std::string& remote_peer, const std::string& req_id);

 private:
  DataChannelServiceContext context_;
  SharedRoadContext road_;
  struct ClusterRequests {
    SentDcRequests sent;
    std::optional<ProviderStanding> standing;
  };
  static ProviderStanding standing_for(const ClusterId& cluster_id);
  std::mutex requests_mutex_;
  std::map<ClusterId, ClusterRequests> requests_;
  std::mutex proofs_mutex_;
  ProofReplayCache proofs_;
};

}  // namespace zurera
