#pragma once
// The proxy transport's books of one swarm node, on both sides of a request.
// They live on the node's strand: the node's handlers and the serving tasks
// (started on the same strand) are the only users, so no lock guards them.
//
// Consumer side: every request this node sent, by req_id, with the provider
// it went to (only that peer's pieces are taken) and its reply on the remote
// road's relay (its pump, the key that opens it, the order of its pieces);
// the outbound request ids that answer to it; requests waiting for their
// provider to connect. Provider side: the requests being served, by (consumer,
// req_id), each with its run, which answers the request again when it comes
// again; the acknowledgements the stream senders wait for; the peers that
// proved their membership for plaintext requests and the plaintext requests
// they send in pieces; the replay cache of proofs.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/peer_ids.hpp"
#include "network/proxy_command.hpp"
#include "network/reply_pump.hpp"
#include "p2p_protocol/stream_message.hpp"
#include "p2p_proxy/proxy_auth.hpp"
#include "p2p_proxy/reply_pieces.hpp"
#include "p2p_proxy/room_keys.hpp"
#include "platform/libp2p/events.hpp"
#include "remote_road/consumer_gone.hpp"
#include "remote_road/loop_road_load.hpp"
#include "remote_road/plain_request_pieces.hpp"
#include "remote_road/provider_standing.hpp"
#include "remote_road/reply_relay.hpp"
#include "remote_road/road_context.hpp"
#include "remote_road/sealed_request.hpp"
#include "swarm/swarm_provider_pick.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

using SwarmClock = std::chrono::steady_clock;

// One request of this node, from its registration to the end of its reply.
// A request's body sealed to its provider, with the key that opens its reply.
struct SealedBody {
  SecretKey32 key;
  ByteString ephemeral_pk;
  ByteString nonce;
  ByteString ciphertext;
};

struct ConsumerRequest {
  explicit ConsumerRequest(platform::libp2p::PeerId provider_peer)
      : provider_peer(std::move(provider_peer)) {}
  platform::libp2p::PeerId provider_peer;
  std::optional<std::string> room_id;
  bool encrypted = false;
  // The provider's static key the request is sealed to (encrypted requests).
  std::optional<PublicKey32> provider_pk;
  // Sealed beside the loop (encrypted requests), until it is sent.
  std::optional<SealedBody> sealing;
  nlohmann::json body;
  // Its reply: req_id, the provider's client peer id, model, path, pump, and
  // (once sent sealed) the session key that opens it.
  RelayedReply relay;
  bool sent = false;
  // Where the provider was dialled: a resend while it is not connected dials it again.
  std::vector<std::string> listen_addrs;
  // Sends after the first (a failed dial or a connection closed before any
  // reply byte arrived sends the request again, a bounded number of times).
  std::uint32_t resends = 0;
  // The members ranked after the provider, best first: a request that
  // provably reached no server (its provider could not be reached, is in
  // maintenance, or could not connect to its own server) goes to the next of
  // them.
  std::vector<SwarmProviderPick> next_providers;
  // The providers it went to or was dialled for, the first one counted.
  std::uint32_t providers_tried = 0;
  // A connection it went out on closed before its answer (the text it ends
  // with for that): it may have reached that provider's server, goes to no
  // other provider, and is sent again only over a connection to that one that
  // is still open or that a dial makes; a failed dial ends it with this text.
  std::optional<std::string> disconnection;
  // Counts every send after the first, to the same provider or the next one:
  // the outcome of an earlier send is stale.
  std::uint32_t attempt = 0;
  // Given up when nothing arrives for the reply idle time.
  SwarmClock::time_point deadline;
  // Counted among the requests its node's loop carries.
  RoadLoadCount load;
};

// What an outbound request of the node was for.
struct OutboundProxy {
  enum class Kind { request, auth, reply_piece };
  Kind kind = Kind::request;
  RequestId req_id;
  // The request's attempt when this went out: the outcome of an earlier send is stale.
  std::uint32_t send = 0;
};

// The acknowledgements a reply stream waits for before it sends more (one
// window per delivery of the reply).
struct PieceWindow {
  PieceWindow(boost::asio::any_io_executor executor, std::shared_ptr<ConsumerGone> consumer_gone)
      : signal(std::move(executor)), gone(std::move(consumer_gone)) {}
  // A piece was lost: the stream stops waiting. When the consumer had taken
  // the reply's first piece, it has part of the reply and never sends the
  // request again, so it can take none of the rest: it is gone.
  void fail() {
    failed = true;
    signal.cancel();
    if (first_taken && gone) gone->set();
  }
  // The consumer refused a piece on a connection that stays: it waits for
  // none of the reply any more (its local client left), and never sends the
  // request again.
  void refused() {
    refused_by_consumer = true;
    fail();
    if (gone) gone->set();
  }
  std::size_t outstanding = 0;
  bool failed = false;
  boost::asio::steady_timer signal;
  // The request that carried the delivery's first piece (seq 0), and whether
  // the consumer acknowledged it: it then holds part of the reply.
  std::optional<platform::libp2p::OutboundRequestId> first_piece;
  bool first_taken = false;
  bool refused_by_consumer = false;
  std::shared_ptr<ConsumerGone> gone;
};

inline constexpr std::string_view kSwarmNodeStoppedText = "Swarm node stopped";

// The run of a request this node serves (its server call and reply), while it
// lives. A consumer whose connection dropped before it had any of the reply
// sends the request again (the same req_id, sealed anew): the run answers it,
// so that the server is not asked twice.
class ServedRun {
 public:
  virtual ~ServedRun() = default;
  // The request again, on a new exchange (a sealed one under the key of that
  // sending): the reply goes there from its start.
  virtual void redeliver(platform::libp2p::ResponseChannel channel, std::optional<ReplySeal> seal) = 0;
  // The consumer's last connection closed: what is on its way is lost.
  virtual void delivery_lost() {}
  // Another request took the run's req_id, or the node is gone: the run stops waiting.
  virtual void abandon() = 0;
};

// A request served, by (consumer, req_id).
struct ServedRequest {
  std::uint64_t generation = 0;
  std::string body_digest;  // of the request's body: a resend carries the same
  ServedRun* run = nullptr;
};

struct SwarmProxyState {
  explicit SwarmProxyState(ProviderStanding providers) : standing(std::move(providers)) {}
  SwarmProxyState(const SwarmProxyState&) = delete;
  SwarmProxyState& operator=(const SwarmProxyState&) = delete;
  // The node is gone: every request still waiting ends with an error at once.
  // Reply streams waiting for acknowledgements stop at once.
  ~SwarmProxyState() {
    for (auto& [req_id, request] : requests) {
      request.relay.pump->push(ProxyReplyItem::error(std::string(kSwarmNodeStoppedText)));
      request.relay.pump->close();
      if (road && road->request_rates) road->request_rates->track_request_failure(req_id.str());
    }
    for (auto& [id, window] : piece_acks) window->fail();
    for (auto& [key, served] : reply_streams) {
      if (served.run) served.run->abandon();
    }
  }

  // The road of the requests this node serves and sends (its room keys cached there).
  SharedRoadContext road;
  // Consumer.
  std::map<RequestId, ConsumerRequest> requests;
  // How the providers rank from what their replies to these requests showed.
  ProviderStanding standing;
  std::vector<RequestId> waiting_for_connect;  // in arrival order
  std::map<platform::libp2p::OutboundRequestId, OutboundProxy> outbound;
  // Provider.
  std::map<std::pair<platform::libp2p::PeerId, RequestId>, ServedRequest> reply_streams;
  std::uint64_t next_generation = 0;
  std::map<platform::libp2p::OutboundRequestId, std::shared_ptr<PieceWindow>> piece_acks;
  std::map<platform::libp2p::PeerId, std::uint64_t> plain_admitted_until;  // unix seconds
  // Plaintext requests arriving in pieces, per proved member (dropped when it disconnects).
  std::map<platform::libp2p::PeerId, PlainRequestPieces> plain_pieces;
  ProofReplayCache proofs;
  bool sweeper_started = false;
};

}  // namespace zurera
