#pragma once
// The direct WebRTC sessions of one cluster's lobby session: at most one per
// remote peer, the peers an offer is being made to, and the connection-table
// records that the status views read. Lives on the lobby session's strand
// (the serial executor its peer connections were made with).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "network/connection_table.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace zurera {

struct WebRtcPeerSession {
  std::shared_ptr<platform::webrtc::PeerConnection> peer_connection;
  // Empty until the channel exists: the offering side sets its own, the
  // answering side the one the remote peer opens.
  std::shared_ptr<platform::webrtc::DataChannel> data_channel;
};

// 1: this peer made the offer; 0: it answered.
inline constexpr std::uint8_t kOfferingDirection = 1;
inline constexpr std::uint8_t kAnsweringDirection = 0;

bool data_channel_is_open(const platform::webrtc::DataChannel& channel);
bool session_data_channel_open(const WebRtcPeerSession& session);
// Disconnected, failed or closed.
bool peer_connection_is_down(const platform::webrtc::PeerConnection& connection);

class WebRtcSessionTable {
 public:
  // connections_changed runs after every change of the connection table.
  WebRtcSessionTable(std::string cluster_id, std::shared_ptr<SharedConnectionTable> connections,
                     std::function<void()> connections_changed);
  ~WebRtcSessionTable();

  const std::string& cluster_id() const { return cluster_id_; }

  // Puts the session under the peer id. A session it replaces is closed (its
  // peer connection would otherwise live on unseen).
  void insert(const std::string& peer_id, std::shared_ptr<WebRtcPeerSession> session);
  std::shared_ptr<WebRtcPeerSession> find(const std::string& peer_id) const;
  bool has_open_peer_session(const std::string& peer_id) const;

  bool is_negotiating(const std::string& peer_id) const;
  // False when an offer to the peer is already under way.
  bool begin_negotiating(const std::string& peer_id);
  void end_negotiating(const std::string& peer_id);

  // Enters (or replaces) the peer's record under "{peer}@cluster:{cluster}".
  void register_peer_session(const std::string& peer_id, std::uint64_t attestation_flags, std::uint8_t direction);
  // Marks the record's channel open (or not), when there is a record.
  void set_data_channel_open(const std::string& peer_id, bool open);
  // Removes the session (closing its peer connection, waited for with a
  // bound), the negotiation mark and the record; forget_peer then runs.
  boost::asio::awaitable<void> close_peer_session(std::string peer_id);
  // Closes every session; the lobby session's end.
  boost::asio::awaitable<void> close_all();

  // Run after a session was closed, with the peer id (request statistics).
  std::function<void(const std::string&)> forget_peer;

 private:
  void remove_record(const std::string& peer_id);

  std::string cluster_id_;
  std::shared_ptr<SharedConnectionTable> connections_;
  std::function<void()> connections_changed_;
  std::unordered_map<std::string, std::shared_ptr<WebRtcPeerSession>> sessions_;
  std::unordered_set<std::string> negotiating_;
};

}  // namespace zurera
