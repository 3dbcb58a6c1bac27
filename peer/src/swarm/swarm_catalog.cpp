// The catalogue side of a swarm node: its own announcement, the intake of the
// members' announcements, the merged model list of the swarm and the ranking
// of the members for a requested model.
#include <algorithm>

#include "config/client_config_env.hpp"
#include "platform/core/console.hpp"
#include "swarm/node_addresses.hpp"
#include "swarm/provider_choice.hpp"
#include "swarm/swarm_names.hpp"
#include "swarm/swarm_node.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
namespace console = platform::core::console;
using libp2p::PeerId;

namespace {

// How many client peer ids of one sender are remembered for its blocks.
constexpr std::size_t kKeptClaimsPerSender = 64;

}  // namespace

asio::awaitable<CatalogFacts> SwarmNode::catalog_facts(bool with_addresses) {
  const auto& sources = context().catalog;
  CatalogFacts facts;
  facts.peer_id = context().peer_id;
  if (sources.advertised) facts.advertised = sources.advertised();
  std::string room_id = swarm_id();
  if (context().config) {
    context().config->read([&](const ClientConfig& config) {
      facts.accepting_jobs = swarm_accepting_jobs(config, swarm_id());
      facts.gpu_cc_mode = config.gpu_cc_mode.value_or(false);
      room_id = swarm_room_id_or_id(config, swarm_id());
    });
  }
  facts.tee_mock = !facts.gpu_cc_mode && tee_mock_switch();
  facts.sidecar = inference_sidecar_switch();
  if (sources.room_static_pk) facts.provider_static_pk = co_await sources.room_static_pk(std::move(room_id));
  if (with_addresses) facts.listen_addrs = announce_listen_addrs();
  co_return facts;
}

asio::awaitable<StreamMessage> SwarmNode::build_catalog_sync() {
  const CatalogFacts facts = co_await catalog_facts(true);
  CatalogSync sync;
  static_cast<CatalogRecord&>(sync) = build_catalog_record(facts);
  co_return StreamMessage{std::move(sync)};
}

asio::awaitable<Result<void>> SwarmNode::publish_catalog() {
  if (context().catalog.refresh) co_await context().catalog.refresh();
  const CatalogFacts facts = co_await catalog_facts(true);
  GossipMessage::CatalogUpdate update;
  static_cast<CatalogRecord&>(update) = build_catalog_record(facts);
  GossipMessage message{std::move(update)};
  fit_catalog_gossip(message);
  auto encoded = serialize_gossip_message(message);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  const auto models = std::get<GossipMessage::CatalogUpdate>(message.value).models.size();
  auto published = node_->publish(gossip_catalog_topic(inputs_.p2p_token), *encoded);
  if (published) {
    console::out("📤 Swarm " + swarm_id() + " published catalog: " + std::to_string(models) + " model(s) for peer " +
                 context().peer_id);
  } else if (published.error().kind != libp2p::PublishErrorKind::kInsufficientPeers) {
    console::err("P2P catalog publish failed (swarm " + swarm_id() + "): " + published.error().describe() + " (" +
                 std::to_string(models) + " models)");
  }

  const StreamMessage sync = co_await build_catalog_sync();
  for (const auto& peer : node_->connected_peers()) {
    if (bootnode_peers_.contains(peer)) continue;
    node_->add_explicit_peer(peer);
    send_message(peer, sync);
  }
  co_await merge_swarm_catalog();
  co_return Result<void>();
}

asio::awaitable<void> SwarmNode::receive_catalog_sync(CatalogRecord record, PeerId sender) {
  if (record.peer_id == context().peer_id || sender == local_peer_id()) co_return;
  // The addresses must be the sender's own, and a peer id held by another
  // connected member stays with it.
  for (const auto& text : record.listen_addrs) {
    auto address = libp2p::Multiaddr::parse(text);
    if (!address || !address->peer_id()) continue;
    if (*address->peer_id() != sender) {
      console::err("Swarm " + swarm_id() + " refused catalog from " + sender.to_string() +
                   ": its addresses name another peer");
      co_return;
    }
    break;
  }
  if (auto held = peer_catalog_.find(record.peer_id); held != peer_catalog_.end() && held->second.sender &&
                                                        *held->second.sender != sender &&
                                                        node_->is_connected(*held->second.sender)) {
    console::err("Swarm " + swarm_id() + " refused catalog from " + sender.to_string() + ": peer " + record.peer_id +
                 " is another member");
    co_return;
  }

  if (auto old = peer_id_by_libp2p_.find(sender); old != peer_id_by_libp2p_.end() && old->second != record.peer_id) {
    libp2p_by_peer_id_.erase(old->second);
  }
  remember(record.peer_id, sender);
  co_await settle_connection_views();
  // The first ids a sender announced are kept; a sender with many more is not
  // trusted to be more than one member anyway.
  if (auto& claimed = claims_[sender]; claimed.size() < kKeptClaimsPerSender) claimed.insert(record.peer_id);
  dial_learned(record.peer_id, sender, record.listen_addrs);

  // One entry per sender: an earlier announcement under another id goes.
  std::erase_if(peer_catalog_, [&](const auto& entry) {
    return entry.first != record.peer_id && entry.second.sender == sender;
  });
  const std::size_t models = record.models.size();
  const std::string peer_id = record.peer_id;
  peer_catalog_.insert_or_assign(peer_id, peer_catalog_entry(record, sender));
  console::out("📥 Swarm " + swarm_id() + " received catalog from " + peer_id + ": " + std::to_string(models) +
               " model(s)");
  co_await merge_swarm_catalog();
}

asio::awaitable<void> SwarmNode::merge_swarm_catalog() {
  const CatalogFacts facts = co_await catalog_facts(false);
  const PeerCatalogEntry own = build_own_catalog_entry(facts);
  std::vector<const PeerCatalogEntry*> entries;
  entries.reserve(peer_catalog_.size() + 1);
  for (const auto& [peer_id, entry] : peer_catalog_) entries.push_back(&entry);
  entries.push_back(&own);
  ModelList models = merge_swarm_models(swarm_id(), entries);
  console::out("📚 Swarm " + swarm_id() + " catalog: " + std::to_string(models.size()) + " model(s) from " +
               std::to_string(entries.size()) + " peer(s) (local + remote)");
  if (context().catalog.swarm_models) context().catalog.swarm_models(swarm_id(), std::move(models));
}

ProviderChoiceInputs SwarmNode::provider_choice_inputs() const {
  ProviderChoiceInputs inputs;
  inputs.own_peer_id = context().peer_id;
  inputs.entries.reserve(peer_catalog_.size());
  for (const auto& [peer_id, entry] : peer_catalog_) {
    inputs.entries.push_back(entry);
    if (!entry.sender) continue;
    if (auto claimed = claims_.find(*entry.sender); claimed != claims_.end()) inputs.claims[peer_id] = claimed->second;
  }
  inputs.rtt_ms = peer_rtt_ms_;
  inputs.tee_required = tee_required_by_env();
  if (!inputs.tee_required && context().config) {
    inputs.tee_required =
        context().config->read([](const ClientConfig& config) { return config.require_tee_for_inference.value_or(false); });
  }
  return inputs;
}

asio::awaitable<std::vector<std::string>> SwarmNode::rank_providers(std::string model) {
  co_return co_await rank_swarm_members(context().tx_db, provider_choice_inputs(), std::move(model));
}

}  // namespace zurera
