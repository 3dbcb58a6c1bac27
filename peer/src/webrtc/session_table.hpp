#pragma once
// The direct WebRTC sessions of one cluster's lobby session: at most one per
// remote peer and side, and the connection-table records that the status
// views read. Whether an offer to a peer is under way is its link's state
// (offered_link.hpp), not the table's. Lives on the lobby session's strand
// (the serial executor its peer connections were made with).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/connection_table.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace zurera {

struct WebRtcPeerSession {
  std::shared_ptr<platform::webrtc::PeerConnection> peer_connection;
  // Empty until the channel exists: the offering side sets its own, the
  // answering side the one the remote peer opens.
  std::shared_ptr<platform::webrtc::DataChannel> data_channel;
  // When this end saw the channel open; none until then.
  std::optional<std::chrono::steady_clock::time_point> channel_opened_at;
};

// 1: this peer made the offer; 0: it answered.
inline constexpr std::uint8_t kOfferingDirection = 1;
inline constexpr std::uint8_t kAnsweringDirection = 0;

// A session closes its channel first and gives the remote end this long to
// take the close (its state turns closed), looked at every poll, before the
// peer connection goes: torn down at once, the close never leaves, and the
// remote end notices only by its heartbeat, seconds later.
inline constexpr std::chrono::milliseconds kChannelCloseBound{1000};
inline constexpr std::chrono::milliseconds kChannelClosePoll{20};

bool data_channel_is_open(const platform::webrtc::DataChannel& channel);
bool session_data_channel_open(const WebRtcPeerSession& session);
// Disconnected, failed or closed.
bool peer_connection_is_down(const platform::webrtc::PeerConnection& connection);

// A peer may hold two sessions with one remote peer: the one it offered (to
// borrow the remote peer's model, this peer the consumer) and the one it
// answered (lending its own, this peer the provider). The two never stand in
// for each other: a request of this peer travels only on a session it
// offered, since the answering end of a session never serves.
class WebRtcSessionTable {
 public:
  // connections_changed runs after every change of the connection table.
  WebRtcSessionTable(std::string cluster_id, std::shared_ptr<SharedConnectionTable> connections,
                     std::function<void()> connections_changed);
  ~WebRtcSessionTable();

  const std::string& cluster_id() const { return cluster_id_; }
  void set_connections_changed(std::function<void()> changed) { connections_changed_ = std::move(changed); }

  // Puts the session under the peer id and side (kOfferingDirection or
  // kAnsweringDirection). A session it replaces is closed (its peer
  // connection would otherwise live on unseen).
  void insert(const std::string& peer_id, std::uint8_t direction, std::shared_ptr<WebRtcPeerSession> session);
  std::shared_ptr<WebRtcPeerSession> find(const std::string& peer_id, std::uint8_t direction) const;
  // The side of the session whose channel this is, if any.
  std::optional<std::uint8_t> side_of(const std::string& peer_id,
                                      const platform::webrtc::DataChannel* channel) const;
  bool has_open_peer_session(const std::string& peer_id, std::uint8_t direction) const;

  // Enters (or replaces) the record of the peer's session on that side.
  void register_peer_session(const std::string& peer_id, std::uint64_t attestation_flags,
                             std::uint8_t direction);
  // Marks the record's channel open (or not), when there is a record.
  void set_data_channel_open(const std::string& peer_id, std::uint8_t direction, bool open);
  // Removes the session of one side (closing its peer connection, waited
  // for with a bound) and its record. forget_peer runs once the peer has no
  // session left.
  boost::asio::awaitable<void> close_session(std::string peer_id, std::uint8_t direction);
  // Both sides of the peer (moderation, bans).
  boost::asio::awaitable<void> close_peer_session(std::string peer_id);
  // Closes every session; the lobby session's end.
  boost::asio::awaitable<void> close_all();

  // Run after a peer's last session was closed, with the peer id (request statistics).
  std::function<void(const std::string&)> forget_peer;

 private:
  using SessionKey = std::pair<std::string, std::uint8_t>;
  struct KeyHash {
    std::size_t operator()(const SessionKey& key) const noexcept {
      return std::hash<std::string>()(key.first) ^ (static_cast<std::size_t>(key.second) << 1);
    }
  };
  // Takes the sessions out and removes their records; closes their channels,
  // then (once the remote ends took the closes, or at the bound) their peer connections.
  boost::asio::awaitable<void> drop_sessions(std::vector<SessionKey> keys);
  // forget_peer when no session of the peer is left, then connections_changed.
  void after_close(const std::string& peer_id);
  void remove_record(const std::string& peer_id, std::uint8_t direction);
  std::string record_key(const std::string& peer_id, std::uint8_t direction) const;

  std::string cluster_id_;
  std::shared_ptr<SharedConnectionTable> connections_;
  std::function<void()> connections_changed_;
  std::unordered_map<SessionKey, std::shared_ptr<WebRtcPeerSession>, KeyHash> sessions_;
};

}  // namespace zurera
