#pragma once
// One peer-to-peer node per joined swarm: its identity, transport and
// behaviours, where it listens and what it announces, how it finds the other
// members (bootnodes, the lobby's presence list, rendezvous points, derived
// identities), its pings, and the loop that takes its events, commands and
// timer ticks one at a time. The node and all its tables live on the strand of
// its task; other tasks reach it through its command channels and the shared
// records of its context.
//
// The node announces what the peer offers and keeps the members' catalogues
// (swarm_catalog.cpp); what it does with proxy requests and their replies is
// left to the handlers its context brings (the proxy transport).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/shared_client_config.hpp"
#include "network/connection_table.hpp"
#include "network/model_start_action.hpp"
#include "network/offer_board.hpp"
#include "network/peer_moderation.hpp"
#include "network/proxy_command.hpp"
#include "network/request_tracker.hpp"
#include "p2p_protocol/gossip_message.hpp"
#include "p2p_protocol/stream_message.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/tasks/scoped_tasks.hpp"
#include "platform/tasks/task_handle.hpp"
#include "sidecar/vault_endpoint.hpp"
#include "swarm/catalog_announce.hpp"
#include "swarm/node_settings.hpp"
#include "swarm/peer_catalog.hpp"
#include "swarm/swarm_links.hpp"
#include "swarm/swarm_provider_pick.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

class SwarmNode;
class LlmRegistry;

// Work that a task of the node's (one that waited for a store job, say) hands
// back to the node's loop, which runs it in turn with the node.
using SwarmNodeWork = std::function<void(SwarmNode&)>;
using SwarmNodeWorkChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SwarmNodeWork)>;
inline constexpr std::size_t kSwarmNodeWorkCapacity = 64;
// A request to announce the catalogue now (the peer paused or resumed, or its
// servers' health changed). One waiting request covers any that come after it.
struct AnnounceNow {};
using AnnounceChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AnnounceNow)>;
struct SwarmProxyState;
using platform::libp2p::OutboundRequestId;

struct SwarmNodeHandlers {
  // An inbound request other than a ping: the answer, or none to drop the exchange.
  // A handler that answers later moves the channel out and gives none.
  std::function<boost::asio::awaitable<std::optional<StreamMessage>>(
      SwarmNode&, platform::libp2p::PeerId, StreamMessage, platform::libp2p::ResponseChannel&)>
      request;
  // The answer to one of the node's requests other than a ping.
  std::function<boost::asio::awaitable<void>(SwarmNode&, platform::libp2p::PeerId, OutboundRequestId,
                                             StreamMessage)>
      response;
  // One of the node's requests other than a ping failed (dial, time-out, closed connection).
  std::function<boost::asio::awaitable<void>(SwarmNode&, platform::libp2p::OutboundFailure)> request_failed;
  // A proxy command routed to this swarm. Unset: answered "No swarm peers for model {}".
  std::function<boost::asio::awaitable<void>(SwarmNode&, ProxyCommand)> proxy_command;
  // A dial of a known peer failed (its text: the network stack's words).
  std::function<boost::asio::awaitable<void>(SwarmNode&, platform::libp2p::PeerId, std::string)> dial_failed;
  // The first connection of an ordinary peer (after its books are written).
  std::function<boost::asio::awaitable<void>(SwarmNode&, platform::libp2p::PeerId)> peer_connected;
  // The last connection of a peer closed (after its books are cleared).
  std::function<boost::asio::awaitable<void>(SwarmNode&, platform::libp2p::PeerId)> peer_disconnected;
  // The node's connection records changed (the connection views follow).
  std::function<boost::asio::awaitable<void>()> connections_changed;
};

// Where the catalogue side of the nodes meets the rest of the peer core. Each
// may be unset (tests): nothing is refreshed, nothing is advertised, no room
// key is known, the swarm's model list goes nowhere.
struct SwarmCatalogSources {
  // Brings what the peer advertises up to date from what its LLM servers last
  // answered (the registry's catalogue); never waits for a listing.
  std::function<boost::asio::awaitable<void>()> refresh;
  // Lists the LLM servers beside the node on `executor` (a server whose
  // listing is still on its way is left to it). An answer that changes the
  // catalogue's models reaches the node as the swarm manager's resync, which
  // has it announce. None when nothing is listed.
  std::function<std::optional<platform::tasks::TaskHandle>(const boost::asio::any_io_executor& executor)>
      relist;
  // What the peer advertises now.
  std::function<LocalAdvertisement()> advertised;
  // The public half of a room's static key as 64 lowercase hex digits; none
  // when it cannot be derived.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string room_id)> room_static_pk;
  // A swarm's merged model list changed: it replaces the swarm's list and the
  // network catalogue is rebuilt.
  std::function<void(const std::string& swarm_id, ModelList models)> swarm_models;
};

// What every node of one manager shares.
struct SwarmNodeContext {
  std::string peer_id;  // the client's peer id: key of the node key, compared with presence entries
  std::string lobby_host;
  // The configuration: a swarm in maintenance (accepting_jobs false) takes no model-start offers.
  std::shared_ptr<SharedClientConfig> config;
  platform::http::Client http;
  TxDb tx_db;
  std::shared_ptr<SharedConnectionTable> connections;
  std::shared_ptr<SwarmLinks> links;
  SwarmNodeSettings settings;
  SwarmNodeHandlers handlers;
  // Per-peer request figures; a peer's record goes when its last connection closes.
  std::shared_ptr<RequestRateTracker> request_rates = nullptr;
  SwarmCatalogSources catalog = {};
  // The attached LLM servers that serve other peers' requests (none: nothing is served).
  std::shared_ptr<const LlmRegistry> llm_registry = nullptr;
  // This process's inference vault: with ZURERA_INFERENCE_SIDECAR on, sealed
  // requests are handed to it instead of being served here.
  std::shared_ptr<const VaultEndpoint> vault = nullptr;
  // Where the nodes' own model starts and the offers heard by gossip wait for
  // the user, under their swarm (none: they are not kept).
  std::shared_ptr<OfferBoard> offers = nullptr;
};

// One node's membership and inputs.
struct SwarmNodeInputs {
  std::shared_ptr<const SwarmNodeContext> context;
  std::string swarm_id;
  std::string p2p_token;
  std::vector<std::string> bootnodes;
  std::shared_ptr<ProxyCommandChannel> proxy_commands;
  std::shared_ptr<ModelStartChannel> model_starts;
  std::shared_ptr<PeerModerationChannel> moderation = nullptr;
  std::shared_ptr<AnnounceChannel> announcements = nullptr;
};

// Direct copies of an announcement that says nothing new still go out every this many catalogue ticks.
inline constexpr std::uint32_t kCatalogRefreshAnnouncements = 10;

// Why a node announces: its catalogue tick (and its start, a new listen
// address), which always gossips; or a request (AnnounceNow: a resync, an
// answer of its servers), which says nothing when the record is unchanged.
enum class CatalogAnnouncement { periodic, requested };

class SwarmNode {
 public:
  SwarmNode(SwarmNodeInputs inputs, std::shared_ptr<platform::libp2p::Node> node);

  const std::string& swarm_id() const { return inputs_.swarm_id; }
  const SwarmNodeContext& context() const { return *inputs_.context; }
  platform::libp2p::Node& stack() { return *node_; }
  const platform::libp2p::PeerId& local_peer_id() const { return node_->local_peer_id(); }

  // The node's announce addresses, each with "/p2p/{local id}".
  std::vector<std::string> announce_listen_addrs() const;
  // The libp2p id of a client peer id: known, else from its catalogue
  // addresses (given), else derived; the two maps are written.
  platform::libp2p::PeerId resolve_swarm_peer_id(const std::string& client_peer_id,
                                                 const std::vector<std::string>& known_addresses = {});
  // Dials a peer on the first learned address the stack accepts; false when
  // it is not connected and no address could be dialled.
  bool dial_swarm_peer(const std::string& client_peer_id, const std::vector<std::string>& addresses);
  OutboundRequestId send_message(const platform::libp2p::PeerId& peer, const StreamMessage& message);

  // The loop's work, one call each.
  boost::asio::awaitable<void> register_swarm_presence();
  void redial_bootnodes();
  void discover_rendezvous_peers();
  void ping_peers();
  boost::asio::awaitable<void> handle_event(platform::libp2p::NodeEvent event);
  boost::asio::awaitable<void> handle_proxy_command(ProxyCommand command);
  // Publishes a request or an answer of this swarm on its model-start topic
  // (a request is also kept, "pending", among the node's own requests).
  void handle_model_start(const ModelStartAction& action);
  // One announcement: refresh what the peer advertises, gossip the record
  // (fitted to the gossip limit), send it to every connected member that is
  // not a rendezvous point, merge the swarm's model list. A periodic one
  // gossips every time, and sends direct copies of a record equal to the last
  // one sent only as a periodic refresh; a requested one whose record is
  // unchanged sends nothing, unless its last gossip reached nobody. Fails
  // only when the record cannot be written.
  boost::asio::awaitable<Result<void>> publish_catalog(
      CatalogAnnouncement why = CatalogAnnouncement::periodic);
  // Lists the peer's LLM servers beside the node's loop; an answer that
  // changes their models asks the node to announce (AnnounceNow).
  void start_catalog_listing();
  // A member subscribed to a topic: when it is the catalogue's and the last
  // gossip reached nobody, the node asks to announce again (AnnounceNow).
  void on_subscribed(const platform::libp2p::GossipsubSubscribed& subscribed);
  // A member's announcement, by gossip (sender: its author) or by a direct
  // request (sender: the stream's peer). Kept only when the addresses it
  // names are the sender's and its peer id is not held by another connected
  // member.
  boost::asio::awaitable<void> receive_catalog_sync(CatalogRecord record, platform::libp2p::PeerId sender);
  const std::map<std::string, PeerCatalogEntry>& peer_catalog() const { return peer_catalog_; }
  // A member refused a request because it is in maintenance: it counts as not
  // accepting jobs (its models leave the swarm's list and it is chosen no
  // more) until it announces again.
  boost::asio::awaitable<void> hold_out_member(std::string peer_id);
  // A request could not be delivered to a member (it has no address this
  // node can dial, or the dials failed): it is chosen no more and its models
  // leave the swarm's list until it connects (by this node's dial when an
  // announcement names an address that works, or by its own).
  void hold_out_unreachable(const std::string& peer_id);
  bool held_out_unreachable(const std::string& peer_id) const { return unreachable_.contains(peer_id); }
  // What a provider choice needs of the node, copied now (swarm_provider_pick.hpp):
  // the members ranked behind are those the proxy transport's requests showed
  // failing or stalled (remote_road/provider_standing.hpp).
  ProviderChoiceInputs provider_choice_inputs();
  // The members that could serve `model`, best first (see rank_swarm_members).
  boost::asio::awaitable<std::vector<std::string>> rank_providers(std::string model);

  // A blocked peer loses its connections and the dials to it; a report
  // concerns the lobby, not the node.
  void handle_moderation(const PeerModerationAction& action);

  // Where the node's tasks hand work back to its loop; closed once the loop has ended.
  const std::shared_ptr<SwarmNodeWorkChannel>& work_channel() const { return work_; }

  // The proxy transport's books of this node (made by the transport on first use).
  std::shared_ptr<SwarmProxyState>& proxy_state() { return proxy_state_; }
  const std::string& p2p_token() const { return inputs_.p2p_token; }
  // An ordinary member (not a rendezvous point) with an open connection.
  bool is_member(const platform::libp2p::PeerId& peer) const { return connected_peers_.contains(peer); }
  // The client peer id a libp2p peer is known under, and the reverse. bind_peer
  // pairs them once the peer has proved its membership, which also lifts the
  // bounds on what it may make the node hold in requests (while it stays connected).
  std::optional<std::string> known_label(const platform::libp2p::PeerId& peer) const;
  std::optional<platform::libp2p::PeerId> known_peer(const std::string& label) const;
  void bind_peer(const std::string& label, const platform::libp2p::PeerId& peer) {
    remember(label, peer);
    node_->admit_peer(peer);
  }
  // The connection views follow connections named anew since the last call.
  boost::asio::awaitable<void> settle_connection_views();

 private:
  std::string label_of(const platform::libp2p::PeerId& peer) const;
  void remember(const std::string& label, const platform::libp2p::PeerId& peer);
  // A member listed by the lobby's presence reply: its catalogue entry takes
  // the listed addresses (a member that moved is dialled where it is now).
  void refresh_member_addresses(const std::string& client_peer_id, const std::vector<std::string>& addresses);
  void confirm_external_addresses();
  void register_with_rendezvous_points();
  void publish_view();
  boost::asio::awaitable<void> on_listen(platform::libp2p::NewListenAddr event);
  boost::asio::awaitable<void> on_connected(platform::libp2p::ConnectionEstablished event);
  boost::asio::awaitable<void> on_closed(platform::libp2p::ConnectionClosed event);
  boost::asio::awaitable<void> on_request(platform::libp2p::InboundRequest request);
  boost::asio::awaitable<void> on_response(platform::libp2p::ResponseReceived response);
  void on_discovered(const platform::libp2p::RendezvousDiscovered& event);
  // Takes a model-start request of another peer; other model-start gossip is dropped.
  void take_model_start_gossip(const GossipMessage::ModelStartRequest& request);
  boost::asio::awaitable<void> on_gossip(const platform::libp2p::GossipsubMessage& message);
  // Dials a peer whose id is known on the first learned address the stack
  // accepts; false when it is not connected and none could be dialled.
  bool dial_learned(const std::string& client_peer_id, const platform::libp2p::PeerId& id,
                    const std::vector<std::string>& addresses);
  // The facts of one record, read now (addresses only when announced).
  boost::asio::awaitable<CatalogFacts> catalog_facts(bool with_addresses);
  boost::asio::awaitable<StreamMessage> build_catalog_sync();
  // Merges the swarm's model list again where it changed: the models of the
  // given names (those of the members whose entries changed) and, when the
  // node's own record changed, its models before and after.
  boost::asio::awaitable<void> merge_swarm_catalog(std::set<std::string> names, bool own_changed);
  // The same with the node's own entry as it stands.
  void merge_listed_models(std::set<std::string> names);

  SwarmNodeInputs inputs_;
  std::shared_ptr<platform::libp2p::Node> node_;
  std::set<platform::libp2p::PeerId> bootnode_peers_;
  std::string rendezvous_namespace_;
  std::vector<platform::libp2p::Multiaddr> listen_addrs_;
  std::map<std::string, platform::libp2p::PeerId> libp2p_by_peer_id_;
  std::map<platform::libp2p::PeerId, std::string> peer_id_by_libp2p_;
  std::set<platform::libp2p::PeerId> connected_peers_;
  std::optional<std::chrono::steady_clock::time_point> bootnode_redial_after_;
  std::map<OutboundRequestId, std::pair<std::string, std::chrono::steady_clock::time_point>> pending_pings_;
  std::map<std::string, std::uint64_t> peer_rtt_ms_;
  std::map<std::string, PeerCatalogEntry> peer_catalog_;
  // Members held out because a request could not be delivered to them, by
  // client peer id (only members with a catalogue entry).
  std::set<std::string> unreachable_;
  // The sequence number of the newest catalogue gossip taken from each author
  // while it is connected: a gossip older than it (an earlier announcement a
  // member offered late, at a heartbeat) is stale and changes nothing.
  std::map<platform::libp2p::PeerId, std::uint64_t> catalog_gossip_seen_;
  // Every client peer id each sender has announced: a block of any of them
  // holds for the sender's later announcements too.
  std::map<platform::libp2p::PeerId, std::set<std::string>> claims_;
  // The swarm's merged model list by name, and the node's own entry in it.
  std::map<std::string, nlohmann::json> merged_models_;
  std::optional<PeerCatalogEntry> own_entry_;
  // The last announcement that went out, and the ticks since that found nothing new to say.
  std::string last_announcement_;
  std::uint32_t quiet_announcements_ = 0;
  // The last gossip found no member subscribed to hear it (a node that has
  // just started): the first member that subscribes asks for it again.
  bool gossip_unheard_ = false;
  std::shared_ptr<SwarmProxyState> proxy_state_;
  std::shared_ptr<SwarmNodeWorkChannel> work_;
  // The listings of the LLM servers the catalogue ticks started (stopped with the node).
  platform::tasks::ScopedTasks listings_;
  bool views_stale_ = false;
};

// The node task's body: set-up (node key, stack, listen, bootnode dials,
// topics), then the loop, which never ends by itself. Returns only the error
// of a failed set-up.
boost::asio::awaitable<Result<void>> run_swarm_node(SwarmNodeInputs inputs);

// The stack settings of a swarm node.
platform::libp2p::NodeConfig swarm_node_config(const SwarmNodeSettings& settings);

}  // namespace zurera
