#pragma once
// The direct WebRTC sessions of one cluster, as its lobby session sees them:
// it hands them the route messages it receives, asks them to drop a peer's
// session (moderation, bans) and hands them an approved proxy request. They
// outlive a lobby session whose link dropped (the next session of the
// cluster adopts them) and are closed when the cluster is left or switched
// off. Built by the layer above (the WebRTC sessions) through
// LobbySessionContext::make_direct_sessions.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/proxy_command.hpp"
#include "p2p_protocol/protocol_message.hpp"
#include "platform/core/result.hpp"

namespace zurera {

class LobbySession;

class DirectSessions {
 public:
  virtual ~DirectSessions() = default;

  // A route message whose payload names this session's cluster: an offer to
  // answer or an answer to apply. Refusals are printed lines, not errors.
  virtual boost::asio::awaitable<Result<void>> handle_route(ProtocolMessage::Route route) = 0;
  // Forgets any negotiation with the peer, closes its session and drops its record.
  virtual boost::asio::awaitable<void> close_peer_session(std::string peer_id) = 0;
  // Sends the command to the peer over an open, reused or new session. A new
  // session is offered only with the approval's connect request id. Failures
  // reach command.reply; the result is an error only when offering failed.
  virtual boost::asio::awaitable<Result<void>> send_proxy_request(ProxyCommand command, std::string peer_id,
                                                                  std::optional<std::string> connect_req_id,
                                                                  std::uint64_t attestation_flags) = 0;
  // The cluster is left or switched off, or the peer core stops.
  virtual boost::asio::awaitable<void> close_all() = 0;
  // A new lobby session of the same cluster (the link to the lobby dropped
  // and came back): the sessions signal through it from now on, and keep
  // their peer connections.
  virtual void adopt(const std::shared_ptr<LobbySession>& lobby) { (void)lobby; }
  // This peer approved a connection of the requester for the model: the
  // requester's sessions with this peer may carry requests for it from now on.
  virtual void approve_model(const std::string& requester, const std::string& model) {
    (void)requester;
    (void)model;
  }
  // The lobby's new list of the cluster's models (availablemodels): a
  // friend whose models left it may have vanished without a word.
  virtual void models_listed(const std::vector<nlohmann::json>& models) { (void)models; }
  // A provider with an open session this peer offered for the model: a
  // request for it goes there at once, with no new approval; of several, the
  // one whose session opened first. One that ranks behind (its server failed
  // lately, or a request to it stalled) is passed over while another
  // provider lends the model; of those behind, the one whose trouble is
  // oldest. None: ask the lobby.
  virtual std::optional<std::string> open_provider_for(const std::string& model) const {
    (void)model;
    return std::nullopt;
  }
};

}  // namespace zurera
