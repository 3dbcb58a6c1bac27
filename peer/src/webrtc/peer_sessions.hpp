#pragma once
// The direct WebRTC sessions of one cluster's lobby session: offering a
// session to an approved provider, answering an offer after the room,
// block-list, maintenance, trust and allowance checks, applying an answer,
// wiring each "secure-chat" channel to the data-channel service, and sending
// a proxy request over an open, reused, replaced or new session.
//
// The session this peer offers a friend is one link per friend (offered_link.hpp):
// every request for a friend whose session is still being offered waits in
// that link and is sent once the channel opens, however many came at once.
//
// Everything runs on the executor it was made with, which must be serial
// (the strand of the cluster's lobby sessions); its peer connections live
// there too. It holds its lobby session weakly; a new session of the same
// cluster adopts it after the link to the lobby dropped, and its owner closes
// it when the cluster is left or switched off.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lobby_session/direct_sessions.hpp"
#include "lobby_session/lobby_session.hpp"
#include "platform/webrtc/data_channel.hpp"
#include "webrtc/channel_hooks.hpp"
#include "webrtc/friend_watch.hpp"
#include "webrtc/offered_link.hpp"
#include "webrtc/session_table.hpp"

namespace zurera {

inline constexpr const char* kSecureChatLabel = "secure-chat";

struct PeerSessionSettings {
  // How long an offered session's channel may take to open (channel_poll
  // times channel_checks); its waiting requests fail after that.
  std::chrono::milliseconds channel_poll{500};
  int channel_checks = 60;
  // How long after its channel opened a session first carries a request
  // (the peer may still be wiring its handler); later requests never wait.
  std::chrono::milliseconds send_pause{150};
  // An answered session whose channel has not opened by then is dropped.
  std::chrono::milliseconds answered_channel_bound{30000};
  // Both sides ping when idle and answer pings; silence for the time-out
  // closes the channel and its session.
  std::chrono::milliseconds heartbeat_interval{5000};
  std::chrono::milliseconds heartbeat_timeout{15000};
};

class ClusterPeerSessions final : public DirectSessions,
                                  public std::enable_shared_from_this<ClusterPeerSessions> {
 public:
  // forget_peer runs after a peer's session was closed (request statistics).
  static std::shared_ptr<ClusterPeerSessions> create(
      const std::shared_ptr<LobbySession>& lobby, boost::asio::any_io_executor executor,
      DataChannelHooks hooks, PeerSessionSettings settings = {},
      std::function<void(const std::string&)> forget_peer = {});
  ClusterPeerSessions(const std::shared_ptr<LobbySession>& lobby, boost::asio::any_io_executor executor,
                      DataChannelHooks hooks, PeerSessionSettings settings);

  boost::asio::awaitable<Result<void>> handle_route(ProtocolMessage::Route route) override;
  boost::asio::awaitable<void> close_peer_session(std::string peer_id) override;
  boost::asio::awaitable<Result<void>> send_proxy_request(ProxyCommand command, std::string peer_id,
                                                          std::optional<std::string> connect_req_id,
                                                          std::uint64_t attestation_flags) override;
  boost::asio::awaitable<void> close_all() override;
  std::optional<std::string> open_provider_for(const std::string& model) const override;
  void approve_model(const std::string& requester, const std::string& model) override;
  void adopt(const std::shared_ptr<LobbySession>& lobby) override;
  void models_listed(const std::vector<nlohmann::json>& models) override;
  // One side of the peer's sessions (kOfferingDirection: the one carrying this
  // peer's requests; kAnsweringDirection: the one it serves on). Requests
  // waiting for the offered one's channel fail.
  boost::asio::awaitable<void> close_session(std::string peer_id, std::uint8_t side);
  // Ends the session this peer offered the friend, whatever its state:
  // requests waiting for its channel and requests in flight on it end with
  // `error`, the session closes, and the friend's next request with an
  // approval offers a fresh one.
  boost::asio::awaitable<void> end_offered_session(std::string peer_id, std::string error);
  // Rebuilds the connection list of the status (one rebuild at a time).
  boost::asio::awaitable<void> refresh_connection_list();

  // Builds the peer connection and its channel, sends the complete offer
  // through the lobby and enters the session, for the link that is the
  // friend's at that moment. A failure, or a link that ended meanwhile,
  // closes the peer connection and leaves nothing behind.
  boost::asio::awaitable<Result<void>> open_direct_session(std::string peer_id, std::string connect_req_id,
                                                           std::uint64_t attestation_flags,
                                                           std::shared_ptr<OfferedLink> link);

  const WebRtcSessionTable& table() const { return table_; }
  // The state of this peer's link to the friend; none when it has none.
  std::optional<OfferedLink::State> offered_link_state(const std::string& peer_id) const;
  // Whether this peer approved a connection of the requester for the model.
  bool approved(const std::string& peer_id, const std::string& model) const;

 private:
  // Whether nothing came from the friend for the heartbeat's interval and
  // half as long again: a live friend answers the ping sent at the interval
  // in that time, however busy (its channel answers pings as they arrive).
  bool silent_past_answer(const platform::webrtc::DataChannel& channel) const;
  boost::asio::awaitable<Result<void>> answer_offer(std::string from, nlohmann::json payload);
  boost::asio::awaitable<Result<void>> apply_answer(std::string from, nlohmann::json payload);
  boost::asio::awaitable<Result<void>> send_route(const std::string& to, nlohmann::json payload);
  // The channel's handlers; `role` says whether this peer offered the
  // session (consumer) or answered it (provider, the only role that serves).
  void attach_channel(const std::string& peer_id,
                      const std::shared_ptr<platform::webrtc::DataChannel>& channel, DataChannelRole role);
  void on_channel_open(const std::string& peer_id, const platform::webrtc::DataChannel* channel);
  void on_channel_closed(const std::string& peer_id,
                         const std::shared_ptr<platform::webrtc::DataChannel>& channel,
                         const std::string& reason);
  // The connection table changed: the cluster's status row at once, the
  // live-connection list on a task of its own.
  void connections_changed();
  // The link's channel opened: every waiting request goes out.
  void link_opened(const std::string& peer_id, const WebRtcPeerSession& session);
  // Takes the friend's link out (none is left); its waiting requests are returned.
  std::vector<ProxyCommand> take_link(const std::string& peer_id);
  // The link ends: its waiting requests get `waiting_error`, the requests in
  // flight on its channel `in_flight_error` (none: the channel's own close
  // tells them), and its session closes.
  boost::asio::awaitable<void> end_link(std::string peer_id, std::string waiting_error,
                                        std::optional<std::string> in_flight_error);
  void fail_waiters(std::vector<ProxyCommand> waiters, std::string error);
  // Spawned tasks hold the sessions object (keep) for as long as they run.
  boost::asio::awaitable<void> wait_for_channel(std::shared_ptr<ClusterPeerSessions> keep,
                                                std::string peer_id, std::shared_ptr<OfferedLink> link);
  boost::asio::awaitable<void> send_waiter(std::shared_ptr<ClusterPeerSessions> keep, std::string peer_id,
                                           std::shared_ptr<platform::webrtc::DataChannel> channel,
                                           std::optional<std::chrono::steady_clock::time_point> opened_at,
                                           ProxyCommand command);
  boost::asio::awaitable<void> hand_to_service(std::string peer_id,
                                               std::shared_ptr<platform::webrtc::DataChannel> channel,
                                               std::optional<std::chrono::steady_clock::time_point> opened_at,
                                               ProxyCommand command);
  boost::asio::awaitable<void> drop_if_never_opened(std::shared_ptr<ClusterPeerSessions> keep,
                                                    std::string peer_id,
                                                    std::shared_ptr<WebRtcPeerSession> session);
  platform::webrtc::DataChannel::MessageHandler message_handler(const DataChannelPeer& peer);

  // The cluster's lobby session of the moment (a new one after the link dropped).
  std::weak_ptr<LobbySession> lobby_;
  const std::shared_ptr<LobbySessionContext> context_;
  const std::string cluster_id_;
  boost::asio::any_io_executor executor_;
  DataChannelHooks hooks_;
  PeerSessionSettings settings_;
  WebRtcSessionTable table_;
  // The approvals this peer gave each requester (shared with the channels it serves on).
  std::shared_ptr<ApprovedModels> approvals_of(const std::string& peer_id);
  std::unordered_map<std::string, std::shared_ptr<ApprovedModels>> approved_models_;
  // This peer's link to each friend it borrows from.
  std::unordered_map<std::string, std::shared_ptr<OfferedLink>> links_;
  // Asks a friend whose models left the lobby's list whether it is still there.
  std::shared_ptr<FriendWatch> watch_;
  bool closed_ = false;
  bool refreshing_ = false;
  bool refresh_again_ = false;
};

// The factory a lobby session context takes (make_direct_sessions).
std::function<std::shared_ptr<DirectSessions>(const std::shared_ptr<LobbySession>&,
                                              const boost::asio::any_io_executor&)>
direct_sessions_factory(DataChannelHooks hooks, PeerSessionSettings settings = {},
                        std::function<void(const std::string&)> forget_peer = {});

}  // namespace zurera
