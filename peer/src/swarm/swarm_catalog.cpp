// The catalogue side of a swarm node: its own announcement, the intake of the
// members' announcements, the merged model list of the swarm and the ranking
// of the members for a requested model.
#include <algorithm>

#include "config/client_config_env.hpp"
#include "platform/core/console.hpp"
#include "platform/json/json_value.hpp"
#include "swarm/node_addresses.hpp"
#include "swarm/provider_choice.hpp"
#include "swarm/swarm_names.hpp"
#include "swarm/swarm_node.hpp"
#include "swarm/swarm_proxy_state.hpp"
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

void SwarmNode::on_subscribed(const libp2p::GossipsubSubscribed& subscribed) {
  // A node's first gossip goes out before its first member has subscribed
  // and reaches nobody; the members that reach this node only through
  // another would hear of it no sooner than the next catalogue tick.
  if (!gossip_unheard_ || subscribed.topic != gossip_catalog_topic(inputs_.p2p_token)) return;
  if (inputs_.announcements)
    (void)inputs_.announcements->try_send(boost::system::error_code(), AnnounceNow{});
}

void SwarmNode::start_catalog_listing() {
  if (!context().catalog.relist) return;
  if (auto started = context().catalog.relist(node_->executor())) listings_.add(std::move(*started));
}

asio::awaitable<Result<void>> SwarmNode::publish_catalog(CatalogAnnouncement why) {
  if (context().catalog.refresh) co_await context().catalog.refresh();
  const CatalogFacts facts = co_await catalog_facts(true);
  const CatalogRecord record = build_catalog_record(facts);
  CatalogSync sync;
  static_cast<CatalogRecord&>(sync) = record;
  const StreamMessage sync_message{std::move(sync)};
  std::string announced = stream_message_to_json(sync_message);
  const bool changed = announced != last_announcement_;
  if (why == CatalogAnnouncement::requested && !changed && !gossip_unheard_) co_return Result<void>();

  // The gossip goes out at every tick, also when it says nothing new: the
  // members keep a message only a few heartbeats, and a member that is not
  // connected to this node learns of it only from the ones that are, which
  // offer it to their peers at their heartbeats.
  GossipMessage::CatalogUpdate update;
  static_cast<CatalogRecord&>(update) = record;
  GossipMessage message{std::move(update)};
  fit_catalog_gossip(message);
  auto encoded = serialize_gossip_message(message);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  const auto models = std::get<GossipMessage::CatalogUpdate>(message.value).models.size();
  auto published = node_->publish(gossip_catalog_topic(inputs_.p2p_token), *encoded);
  gossip_unheard_ = !published && published.error().kind == libp2p::PublishErrorKind::kInsufficientPeers;
  if (published) {
    console::out("📤 Swarm " + swarm_id() + " published catalog: " + std::to_string(models) +
                 " model(s) for peer " + context().peer_id);
  } else if (published.error().kind != libp2p::PublishErrorKind::kInsufficientPeers) {
    console::err("P2P catalog publish failed (swarm " + swarm_id() + "): " + published.error().describe() +
                 " (" + std::to_string(models) + " models)");
  }

  // Every connected member gets it directly too, when it changed and every
  // kCatalogRefreshAnnouncements ticks besides (a new member gets the record
  // when it connects). Members are not the gossip layer's explicit peers: each
  // would pass every announcement it gets on to every other member, which the
  // author has already sent it to (the swarm's idle traffic would grow with
  // the cube of its size).
  if (!changed && ++quiet_announcements_ < kCatalogRefreshAnnouncements) co_return Result<void>();
  quiet_announcements_ = 0;
  last_announcement_ = std::move(announced);
  for (const auto& peer : node_->connected_peers()) {
    if (bootnode_peers_.contains(peer)) continue;
    send_message(peer, sync_message);
  }
  if (changed) {
    std::set<std::string> none;
    co_await merge_swarm_catalog(std::move(none), true);
  }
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
    console::err("Swarm " + swarm_id() + " refused catalog from " + sender.to_string() + ": peer " +
                 record.peer_id + " is another member");
    co_return;
  }

  if (auto old = peer_id_by_libp2p_.find(sender);
      old != peer_id_by_libp2p_.end() && old->second != record.peer_id) {
    libp2p_by_peer_id_.erase(old->second);
  }
  remember(record.peer_id, sender);
  co_await settle_connection_views();
  // The first ids a sender announced are kept; a sender with many more is not
  // trusted to be more than one member anyway.
  if (auto& claimed = claims_[sender]; claimed.size() < kKeptClaimsPerSender) claimed.insert(record.peer_id);
  dial_learned(record.peer_id, sender, record.listen_addrs);

  // One entry per sender: an earlier announcement under another id goes.
  std::set<std::string> names;
  const std::size_t replaced = std::erase_if(peer_catalog_, [&](const auto& entry) {
    if (entry.first == record.peer_id || entry.second.sender != sender) return false;
    add_model_names(entry.second, names);
    return true;
  });
  const std::size_t models = record.models.size();
  const std::string peer_id = record.peer_id;
  PeerCatalogEntry entry = peer_catalog_entry(record, sender);
  // The same announcement again (a member's refresh, or its gossip beside its
  // direct copy) changes nothing.
  auto kept = peer_catalog_.find(peer_id);
  if (kept != peer_catalog_.end()) {
    if (replaced == 0 && kept->second == entry) co_return;
    add_model_names(kept->second, names);
  }
  add_model_names(entry, names);
  peer_catalog_.insert_or_assign(peer_id, std::move(entry));
  console::out("📥 Swarm " + swarm_id() + " received catalog from " + peer_id + ": " + std::to_string(models) +
               " model(s)");
  co_await merge_swarm_catalog(std::move(names), false);
}

asio::awaitable<void> SwarmNode::hold_out_member(std::string peer_id) {
  auto held = peer_catalog_.find(peer_id);
  if (held == peer_catalog_.end() || !held->second.accepting_jobs) co_return;
  held->second.accepting_jobs = false;
  std::set<std::string> names;
  add_model_names(held->second, names);
  console::out("🛠️ Swarm " + swarm_id() + " holds out " + peer_id +
               " (maintenance) until it announces again");
  co_await merge_swarm_catalog(std::move(names), false);
}

void SwarmNode::hold_out_unreachable(const std::string& peer_id) {
  auto held = peer_catalog_.find(peer_id);
  if (held == peer_catalog_.end() || !unreachable_.insert(peer_id).second) return;
  // Only members still announced stay held.
  std::erase_if(unreachable_, [&](const std::string& id) { return !peer_catalog_.contains(id); });
  console::out("🚧 Swarm " + swarm_id() + " holds out " + peer_id + " (unreachable) until it connects");
  std::set<std::string> names;
  add_model_names(held->second, names);
  merge_listed_models(std::move(names));
}

asio::awaitable<void> SwarmNode::merge_swarm_catalog(std::set<std::string> names, bool own_changed) {
  if (own_changed || !own_entry_) {
    const CatalogFacts facts = co_await catalog_facts(false);
    PeerCatalogEntry own = build_own_catalog_entry(facts);
    if (own_entry_) add_model_names(*own_entry_, names);
    add_model_names(own, names);
    own_entry_ = std::move(own);
  }
  merge_listed_models(std::move(names));
}

void SwarmNode::merge_listed_models(std::set<std::string> names) {
  // Before the node's first announcement there is no list to change yet.
  if (!own_entry_) return;
  std::vector<const PeerCatalogEntry*> entries;
  entries.reserve(peer_catalog_.size() + 1);
  for (const auto& [peer_id, entry] : peer_catalog_) {
    if (!unreachable_.contains(peer_id)) entries.push_back(&entry);
  }
  entries.push_back(&*own_entry_);
  // Only the models the change touched are merged again; the others stay as they were.
  ModelList merged = merge_swarm_models(swarm_id(), entries, names);
  for (const auto& name : names) merged_models_.erase(name);
  for (auto& model : merged) {
    if (const std::string* name = json_text_member(model, "name")) {
      std::string key = *name;
      merged_models_.insert_or_assign(std::move(key), std::move(model));
    }
  }
  ModelList models;
  models.reserve(merged_models_.size());
  for (const auto& [name, model] : merged_models_) models.push_back(model);
  console::out("📚 Swarm " + swarm_id() + " catalog: " + std::to_string(models.size()) + " model(s) from " +
               std::to_string(entries.size()) + " peer(s) (local + remote)");
  if (context().catalog.swarm_models) context().catalog.swarm_models(swarm_id(), std::move(models));
}

ProviderChoiceInputs SwarmNode::provider_choice_inputs() {
  ProviderChoiceInputs inputs;
  inputs.own_peer_id = context().peer_id;
  inputs.entries.reserve(peer_catalog_.size());
  for (const auto& [peer_id, entry] : peer_catalog_) {
    if (unreachable_.contains(peer_id)) continue;
    inputs.entries.push_back(entry);
    if (!entry.sender) continue;
    if (auto claimed = claims_.find(*entry.sender); claimed != claims_.end())
      inputs.claims[peer_id] = claimed->second;
  }
  inputs.rtt_ms = peer_rtt_ms_;
  if (proxy_state_) {
    // The requests sent and not ended: a provider may have stalled.
    std::vector<const RelayedReply*> in_flight;
    for (const auto& [req_id, request] : proxy_state_->requests) {
      if (request.sent) in_flight.push_back(&request.relay);
    }
    ProviderStanding& standing = proxy_state_->standing;
    standing.forget_if([&](const std::string& id) { return !peer_catalog_.contains(id); });
    inputs.ranked_behind = standing.ranked_behind(std::chrono::steady_clock::now(), in_flight);
  }
  inputs.tee_required = tee_required_by_env();
  if (!inputs.tee_required && context().config) {
    inputs.tee_required = context().config->read(
        [](const ClientConfig& config) { return config.require_tee_for_inference.value_or(false); });
  }
  return inputs;
}

asio::awaitable<std::vector<std::string>> SwarmNode::rank_providers(std::string model) {
  co_return co_await rank_swarm_members(context().tx_db, provider_choice_inputs(), std::move(model));
}

}  // namespace zurera
