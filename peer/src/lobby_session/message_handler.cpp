/*
 * Acts on messages received from the lobby: handle_lobby_message finds the alternative a message
 * holds and passes it to its handler. The handlers share state kept in the session (waiters,
 * attestation flags by peer, ICE servers) and in its context (configuration, lobby state, offer
 * board, model lists). Answers to this peer's own requests are matched by req_id and wake the
 * request that waits for them. Offers from other peers are answered at once when the configuration
 * decides them, or else stay on the offer board until an action in offer_answers.cpp answers them.
 */
#include "lobby_session/message_handler.hpp"

#include <nlohmann/json.hpp>

#include "config/client_config_file.hpp"
#include "lobby_session/advertisement.hpp"
#include "lobby_session/cluster_status.hpp"
#include "lobby_session/offer_answers.hpp"
#include "lobby_session/session_env.hpp"
#include "lobby_session/session_loop.hpp"
#include "network/offer_texts.hpp"
#include "platform/core/case_mapping.hpp"
#include "platform/core/console.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using nlohmann::json;
using Msg = ProtocolMessage;

namespace {

// Reads the configuration on each call and keeps no copy, so a change of the switch applies from
// the next connect message on.
bool allow_unattested(const LobbySession& session) {
  return session.context->config->read([](const ClientConfig& c) { return c.allow_unattested_peers; });
}

// A non-negative integer member, if there is one.
std::optional<std::uint64_t> count_member(const json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  // nlohmann stores parsed non-negative integers as unsigned, so this is the usual case; the
  // signed test below covers values built in code from an int. A 3 gives 3, while -1, 3.0 and the
  // text "3" give nothing.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Stores what the lobby assigned before the first suspension, then tells the lobby about this peer
// and its models. Failures of those sends are logged and the handler still returns success, so a
// failed advertisement does not count as a failed registration.
asio::awaitable<Result<void>> on_registered(std::shared_ptr<LobbySession> session, Msg::Registered m) {
  LobbySessionContext& context = *session->context;
  const std::string cluster_text = m.cluster_id.to_string();
  console::out("Successfully registered on server as " + m.name + " (cluster: " + cluster_text + ")");
  session->own_name.with([&](std::string& name) { name = m.name; });
  context.lobby_state->with([&](LobbyState::Data& s) { s.registered_name = m.name; });
  if (m.required_attestation_flags) {
    // The first membership with this cluster's id takes the flags, and the file is written within
    // the same update. The result of the save is dropped, so registration goes on with the value
    // in memory if the write fails.
    context.config->update([&](ClientConfig& config) {
      for (auto& membership : config.clusters) {
        if (membership.cluster_id == cluster_text) {
          membership.required_attestation_flags = m.required_attestation_flags;
          break;
        }
      }
      (void)save_client_config(config);
    });
  }
  // A missing or empty list leaves the servers stored earlier in place.
  if (m.ice_servers && !m.ice_servers->empty()) {
    context.ice_servers->set(*m.ice_servers);
    session->ice_servers.with([&](std::vector<IceServerConfig>& list) { list = *m.ice_servers; });
    // Decides the console line alone. The scheme is compared in lower case, so "TURN:host" counts
    // and "stun:host" does not; the first match ends both loops.
    bool turn = false;
    for (const auto& server : *m.ice_servers) {
      for (const auto& url : server.urls) {
        const std::string lower = platform::core::ascii_lower(url);
        if (lower.starts_with("turn:") || lower.starts_with("turns:")) turn = true;
        if (turn) break;
      }
      if (turn) break;
    }
    if (turn) console::out("🧊 ICE refreshed from lobby (TURN credentials)");
  }
  // Nothing above suspends, so other work on this strand that sees the session registered also
  // finds the name and the ICE servers already stored.
  session->registered = true;
  // The message tasks run on the loop's strand and the refresh does not
  // suspend, so this check and the loop's last refresh cannot interleave.
  if (session->ended) co_return Result<void>();
  co_await refresh_cluster_status(*session, true);
  // Taken out as a copy, so the access to the lobby state is over before the send below suspends.
  // With no location known, no update is sent.
  auto peer_info = context.lobby_state->with([](LobbyState::Data& s) { return s.peer_info; });
  if (peer_info) {
    Msg::UpdatePeerInfo info{peer_info->lat, peer_info->lon, peer_info->asn, peer_info->city,
                             peer_info->country};
    const Msg message{std::move(info)};
    if (auto sent = co_await send_lobby_message(*session, message); !sent) {
      console::err("⚠️ Failed to send peer info: " + sent.error());
    }
  }
  if (auto advertised = co_await advertise_models_to_lobby(*session, true); !advertised) {
    console::err("⚠️ Failed initial model advertisement: " + advertised.error());
  }
  co_return Result<void>();
}

// Replaces the cluster's model list, refreshes what is derived from it and prints it. An empty
// list is stored like any other, so models that have gone do not linger from the previous message.
void on_available_models(LobbySession& session, Msg::AvailableModels m) {
  // A session that has ended or is leaving keeps no list: its cluster's is forgotten.
  if (session.ended || session.leaving) return;
  LobbySessionContext& context = *session.context;
  // Set before the two rebuilds so that they work from the new list. The entries are copied, not
  // moved, because the direct sessions and the printout below still read m.models.
  context.network_models->set_models(NetworkKind::cluster, session.cluster_id,
                                     std::make_shared<const ModelList>(m.models.begin(), m.models.end()));
  rebuild_network_catalog(*context.network_models, context.publish_network_catalog);
  rebuild_cluster_statuses(context);
  if (session.direct_sessions) session.direct_sessions->models_listed(m.models);
  console::out("");
  console::out("=== Available Network Models (room: " + session.cluster_id + ") ===");
  if (m.models.empty()) {
    console::out("(No models available. Open another terminal)");
    return;
  }
  for (const auto& entry : m.models) console::out(available_model_line(entry));
}

// Hands the peers to the request waiting under this req_id and removes its waiter, so a second
// answer with the same id finds nothing and is ignored.
void on_peers_for_model(LobbySession& session, Msg::PeersForModel m) {
  session.peer_list_waiters.with([&](auto& waiters) {
    auto it = waiters.find(m.req_id);
    if (it == waiters.end()) return;
    it->second->try_send(boost::system::error_code{}, std::move(m.peers));
    waiters.erase(it);
  });
}

void on_connect_update(LobbySession& session, const Msg::ConnectUpdate& m) {
  // Judged before the waiters are touched: a status that ends nothing returns here and leaves the
  // waiter in place for the final update.
  auto outcome = connect_update_outcome(m, allow_unattested(session));
  if (!outcome) return;
  // The slot is moved out and its entry erased in one step, so one request gets at most one
  // outcome. The shared pointer keeps the slot alive for the send made after the table is
  // released.
  auto slot = session.connect_waiters.with([&](auto& waiters) -> std::shared_ptr<ConnectSlot> {
    auto it = waiters.find(m.req_id);
    if (it == waiters.end()) return nullptr;
    auto found = std::move(it->second);
    waiters.erase(it);
    return found;
  });
  if (!slot) return;
  // The optional is known to be filled here; this tests the expected inside it, which holds a
  // value only for an approval. The provider's flags are recorded before the send, so the request
  // finds them in the table when it resumes.
  if (*outcome) {
    session.peer_attestation.with(
        [&](auto& flags) { flags[(*outcome)->provider_peer] = (*outcome)->attestation_flags; });
  }
  slot->try_send(boost::system::error_code{}, std::move(*outcome));
}

// The lines of one offer go to the console while its sender is within its
// budget (network/offer_log.hpp), with its texts bounded and escaped.
struct OfferLines {
  OfferLogBudget::Grant grant;
  void out(const std::string& line) const {
    if (grant) console::out(line);
  }
};

// Takes from the sender's budget once per offer, and the grant then covers all lines of that
// offer. An offer is therefore logged whole or not at all.
OfferLines offer_lines(LobbySession& session, std::string_view sender) {
  return OfferLines{session.context->offers->log_budget().take(sender)};
}

// Answers the offer at once when automatic approval is on or the requester is not trusted;
// otherwise the offer waits on the board for run_connection_action. Logging has no part in the
// decision: an offer over its log budget is handled the same way.
asio::awaitable<Result<void>> on_connect_offer(std::shared_ptr<LobbySession> session, Msg::ConnectOffer m) {
  const std::uint64_t flags = m.requested_by_attestation_flags.value_or(0);
  // Recorded before any decision, so the table holds the flags of the latest offer even when it is
  // rejected. Missing flags count as 0, which means not attested.
  session->peer_attestation.with([&](auto& table) { table[m.requested_by] = flags; });
  const OfferLines lines = offer_lines(*session, m.requested_by);
  lines.out("📥 Connect offer: model=" + offer_log_text(m.model) + " req_id=" + offer_log_text(m.req_id) +
            " from=" + offer_log_text(m.requested_by) + held_back_note(lines.grant));
  const bool unattested_ok = allow_unattested(*session);
  const bool auto_approve = session->context->config->read(
      [](const ClientConfig& c) { return c.auto_approve_inference_connections; });
  const bool accepting = cluster_accepting_jobs(*session);
  // With the switch off and no flags in the message, flags is 0, the mask gives 0 and the
  // requester is not trusted. The kAttestedBuild bit or the switch is enough by itself; other bits
  // make no difference.
  const bool trusted = unattested_ok || (flags & kAttestedBuild) != 0;
  if (auto_approve) {
    if (accepting && trusted) {
      lines.out("✅ Auto-approved inference connection for " + offer_log_text(m.model));
      std::optional<std::string> requester = m.requested_by;
      std::optional<std::string> model = m.model;
      co_return co_await respond_connect_offer(*session, std::move(m.req_id), std::move(requester),
                                               std::move(model), true);
    }
    // Reached when at least one condition failed. If the requester is trusted, it must be
    // accepting that was false, so the line names maintenance; an untrusted requester is named as
    // the reason even during maintenance.
    if (trusted) {
      lines.out("🛠️ Auto-rejected connect offer — maintenance mode (room: " + session->cluster_id +
                ")");
    } else {
      lines.out("🛡️ Auto-rejected connect offer — requester is not attested (room: " +
                session->cluster_id + ")");
    }
    // A named variable and not a temporary in the awaited call, since g++ 12 destroys such
    // temporaries twice. A rejection needs neither requester nor model, as it grants nothing.
    std::optional<std::string> none;
    co_return co_await respond_connect_offer(*session, std::move(m.req_id), none, none, false);
  }
  if (!trusted) {
    lines.out("🛡️ Rejected connect offer — requester is not attested (room: " + session->cluster_id +
              ")");
    std::optional<std::string> none;
    co_return co_await respond_connect_offer(*session, std::move(m.req_id), none, none, false);
  }
  // The network and req_id stored here are the pair by which run_connection_action looks the offer
  // up again.
  session->context->offers->put(IncomingConnectionOffer{.req_id = m.req_id,
                                                        .model = m.model,
                                                        .network = NetworkRef::cluster(session->cluster_id),
                                                        .requested_by = m.requested_by,
                                                        .received_at_unix = unix_now_secs()});
  co_return Result<void>();
}

void on_model_start_update(LobbySession& session, Msg::ModelStartUpdate m) {
  OfferBoard& board = *session.context->offers;
  // The whole record is built anew from the message, so a field the lobby leaves out does not keep
  // its value from an earlier update.
  ModelStartRequest update{.req_id = m.req_id,
                           .model = m.model,
                           .network = NetworkRef::cluster(session.cluster_id),
                           .status = m.status,
                           .progress_pct = m.progress_pct,
                           .provider_peer = m.provider_peer,
                           .peers = m.peers,
                           .message = m.message,
                           .updated_at_unix = board.now()};
  // An update keeps the request's place in the list; one never asked for here is added.
  const bool known = board.update_model_start(update.network, update.req_id,
                                              [&](ModelStartRequest& start) { start = update; });
  // The callback above copies update instead of moving it, so it is still intact here when no
  // request matched.
  if (!known) board.put(std::move(update));
}

// Follows the same pattern as on_connect_offer: automatic approval answers at once, yes or no
// depending on whether the cluster accepts jobs, and otherwise the offer waits on the board for
// run_model_start_action.
asio::awaitable<Result<void>> on_model_start_offer(std::shared_ptr<LobbySession> session,
                                                   Msg::ModelStartOffer m) {
  const bool self = m.run_on_requester.value_or(false);
  const OfferLines lines = offer_lines(*session, m.requested_by);
  lines.out("📥 Model start offer: model=" + offer_log_text(m.model) + " req_id=" + offer_log_text(m.req_id) +
            " from=" + offer_log_text(m.requested_by) + " vram=" + std::to_string(m.estimated_vram_mb) +
            "MB self=" + (self ? "true" : "false") + held_back_note(lines.grant));
  const bool auto_approve =
      session->context->config->read([](const ClientConfig& c) { return c.auto_approve_run_model_request; });
  const bool accepting = cluster_accepting_jobs(*session);
  if (auto_approve) {
    if (accepting) {
      lines.out("✅ Auto-approved model start offer for " + offer_log_text(m.model));
      std::optional<std::string> model = m.model;
      co_return co_await accept_model_start_offer(session, std::move(m.req_id), std::move(model), true);
    }
    lines.out("🛠️ Auto-rejected model start offer — maintenance mode (room: " + session->cluster_id +
              ")");
    std::optional<std::string> none;
    co_return co_await accept_model_start_offer(session, std::move(m.req_id), none, false);
  }
  session->context->offers->put(IncomingModelOffer{.req_id = m.req_id,
                                                   .model = m.model,
                                                   .network = NetworkRef::cluster(session->cluster_id),
                                                   .requested_by = m.requested_by,
                                                   .estimated_vram_mb = m.estimated_vram_mb,
                                                   .disk_size_mb = m.disk_size_mb,
                                                   .run_on_requester = self,
                                                   .received_at_unix = unix_now_secs()});
  co_return Result<void>();
}

// Blocks the peer before closing its sessions, so the block is already attempted when the
// connection goes down. The result of the database call is dropped, so the sessions are closed
// even if the block could not be stored.
asio::awaitable<Result<void>> on_peer_banned(std::shared_ptr<LobbySession> session, Msg::PeerBanned m) {
  console::out("🚫 Peer " + m.peer_id + " banned by lobby after " + std::to_string(m.report_count) +
               " reports — blocking locally");
  std::string peer_id = m.peer_id;
  std::string source = "system";
  std::string reason = "banned by lobby";
  (void)co_await tx_db_block_peer(session->context->tx_db, std::move(peer_id), std::move(source),
                                  std::move(reason));
  std::string banned = m.peer_id;
  co_await close_peer_sessions(session, std::move(banned));
  co_return Result<void>();
}

// Passes a route message on to the direct-session side after checking that its payload names this
// session's room. Dropped messages still return success, since a bad message from one peer is no
// failure of the lobby session.
asio::awaitable<Result<void>> on_route(std::shared_ptr<LobbySession> session, Msg::Route m) {
  if (!payload_matches_room(m.payload, session->cluster_id)) {
    // Chooses only the word in the log: anything but "answer" is called an offer. The is_object
    // test must come first, because value() throws on other JSON types.
    const bool answer = m.payload.is_object() && m.payload.value("sdp_type", json()) == "answer";
    console::out(std::string("⚠️ Rejected ") + (answer ? "answer" : "offer") + " from '" + m.from +
                 "' — room_id mismatch");
    co_return Result<void>();
  }
  // A handle_route set in the context takes precedence; the session's own direct sessions are used
  // only without it.
  if (!session->context->handle_route && session->direct_sessions) {
    auto handling = session->direct_sessions->handle_route(std::move(m));
    co_return co_await std::move(handling);
  }
  if (!session->context->handle_route) {
    console::err("⚠️ Route from '" + m.from + "' dropped: direct sessions are not available");
    co_return Result<void>();
  }
  auto handling = session->context->handle_route(session, std::move(m));
  co_return co_await std::move(handling);
}

}  // namespace

// An entry with name "m", _loaded_count 2 and _peer_count 3 gives " -> m [2/3 loaded]". Without a
// loaded count, or with 0, it gives " -> m [3 peer(s)]". A missing or non-text name becomes "?",
// and a missing or invalid peer count becomes 1, so malformed entries still print.
std::string available_model_line(const json& entry) {
  const auto name_it = entry.is_object() ? entry.find("name") : entry.end();
  const std::string name =
      entry.is_object() && name_it != entry.end() && name_it->is_string() ? name_it->get<std::string>() : "?";
  const std::uint64_t peers = count_member(entry, "_peer_count").value_or(1);
  const auto loaded = count_member(entry, "_loaded_count");
  if (loaded && *loaded != 0) {
    return " -> " + name + " [" + std::to_string(*loaded) + "/" + std::to_string(peers) + " loaded]";
  }
  return " -> " + name + " [" + std::to_string(peers) + " peer(s)]";
}

bool payload_matches_room(const json& payload, const std::string& room_id) {
  if (!payload.is_object()) return false;
  for (const char* key : {"cluster_id", "room_id"}) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    // The first key present decides, even when its value is not text: {"cluster_id": null,
    // "room_id": "r1"} does not match room r1. The is_string test guards get_ref, which throws on
    // another type.
    return it->is_string() && it->get_ref<const std::string&>() == room_id;
  }
  return false;
}

std::optional<ConnectOutcome> connect_update_outcome(const Msg::ConnectUpdate& update,
                                                     bool allow_unattested) {
  // Three results are possible: an approval, an error text, or nothing. Nothing means that the
  // request goes on waiting, so a final status missing from these tests would leave it waiting.
  if (update.status == "approved") {
    // An approval that names no provider carries the lobby's reason, when it gives one.
    if (!update.provider_peer)
      return ConnectOutcome(std::unexpected(update.message.value_or("Missing provider peer")));
    const std::uint64_t flags = update.provider_attestation_flags.value_or(0);
    // Missing flags were read as 0 above, so a provider that states none is refused unless the
    // switch allows it. The requester then sees an error although the lobby approved.
    if (!allow_unattested && (flags & kAttestedBuild) == 0) {
      return ConnectOutcome(std::unexpected("Provider is not attested"));
    }
    return ConnectOutcome(ConnectApproval{*update.provider_peer, flags, update.model});
  }
  if (update.status == "rejected" || update.status == "failed" || update.status == "timeout") {
    // Without a message the status itself is the error text, for example "timeout".
    return ConnectOutcome(std::unexpected(update.message.value_or(update.status)));
  }
  return std::nullopt;
}

// The variant holds one alternative, so at most one test matches. Handlers that await return from
// their branch; the plain ones fall through the remaining tests, which cannot match, to the final
// return. Moving out of the alternative does not change which one is held.
asio::awaitable<Result<void>> handle_lobby_message(std::shared_ptr<LobbySession> session,
                                                   ProtocolMessage message) {
  auto& value = message.value;
  if (auto* m = std::get_if<Msg::Registered>(&value))
    co_return co_await on_registered(session, std::move(*m));
  if (auto* m = std::get_if<Msg::AvailableModels>(&value)) on_available_models(*session, std::move(*m));
  if (auto* m = std::get_if<Msg::PeersForModel>(&value)) on_peers_for_model(*session, std::move(*m));
  if (auto* m = std::get_if<Msg::ConnectUpdate>(&value)) on_connect_update(*session, *m);
  if (auto* m = std::get_if<Msg::ConnectOffer>(&value))
    co_return co_await on_connect_offer(session, std::move(*m));
  if (auto* m = std::get_if<Msg::Route>(&value)) co_return co_await on_route(session, std::move(*m));
  if (auto* m = std::get_if<Msg::ModelStartUpdate>(&value)) on_model_start_update(*session, std::move(*m));
  if (auto* m = std::get_if<Msg::ModelStartOffer>(&value))
    co_return co_await on_model_start_offer(session, std::move(*m));
  if (auto* m = std::get_if<Msg::PeerReportAck>(&value)) {
    console::out("📋 Report acknowledged for " + m->target_peer_id + ": " + std::to_string(m->report_count) +
                 " reports (banned=" + (m->banned ? "true" : "false") + ")");
  }
  if (auto* m = std::get_if<Msg::PeerBanned>(&value))
    co_return co_await on_peer_banned(session, std::move(*m));
  co_return Result<void>();
}

}  // namespace zurera
