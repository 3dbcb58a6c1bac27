#include "webrtc/session_table.hpp"

#include "platform/runtime/spawn.hpp"
#include "webrtc/rtc_ice_servers.hpp"

namespace zurera {

namespace asio = boost::asio;
using platform::webrtc::ConnectionState;
using platform::webrtc::ReadyState;

bool data_channel_is_open(const platform::webrtc::DataChannel& channel) {
  return channel.ready_state() == ReadyState::open;
}

bool session_data_channel_open(const WebRtcPeerSession& session) {
  return session.data_channel && data_channel_is_open(*session.data_channel);
}

bool peer_connection_is_down(const platform::webrtc::PeerConnection& connection) {
  return platform::webrtc::is_down(connection.connection_state());
}

namespace {

asio::awaitable<void> close_connection(std::shared_ptr<platform::webrtc::PeerConnection> connection) {
  co_await connection->close();
}

}  // namespace

WebRtcSessionTable::WebRtcSessionTable(std::string cluster_id, std::shared_ptr<SharedConnectionTable> connections,
                                       std::function<void()> connections_changed)
    : cluster_id_(std::move(cluster_id)),
      connections_(std::move(connections)),
      connections_changed_(std::move(connections_changed)) {}

WebRtcSessionTable::~WebRtcSessionTable() {
  // Sessions still here close with their peer connections' destructors; their records go.
  for (const auto& [peer_id, session] : sessions_) remove_record(peer_id);
}

void WebRtcSessionTable::insert(const std::string& peer_id, std::shared_ptr<WebRtcPeerSession> session) {
  auto& slot = sessions_[peer_id];
  auto replaced = std::exchange(slot, std::move(session));
  if (replaced && replaced->peer_connection && replaced != slot &&
      (!slot || replaced->peer_connection != slot->peer_connection)) {
    auto connection = replaced->peer_connection;
    auto executor = connection->executor();
    platform::runtime::spawn(executor, "close replaced WebRTC session", close_connection(std::move(connection)));
  }
}

std::shared_ptr<WebRtcPeerSession> WebRtcSessionTable::find(const std::string& peer_id) const {
  auto found = sessions_.find(peer_id);
  return found == sessions_.end() ? nullptr : found->second;
}

bool WebRtcSessionTable::has_open_peer_session(const std::string& peer_id) const {
  auto session = find(peer_id);
  return session && session_data_channel_open(*session);
}

bool WebRtcSessionTable::is_negotiating(const std::string& peer_id) const { return negotiating_.contains(peer_id); }

bool WebRtcSessionTable::begin_negotiating(const std::string& peer_id) { return negotiating_.insert(peer_id).second; }

void WebRtcSessionTable::end_negotiating(const std::string& peer_id) { negotiating_.erase(peer_id); }

void WebRtcSessionTable::register_peer_session(const std::string& peer_id, std::uint64_t attestation_flags,
                                               std::uint8_t direction) {
  ConnectionRecord record;
  record.peer_id = peer_id;
  record.cluster_id = cluster_id_;
  record.direction = direction == kOfferingDirection ? ConnectionDirection::outbound : ConnectionDirection::inbound;
  record.connected_at = std::chrono::steady_clock::now();
  record.data_channel_open = false;
  record.attestation_flags = attestation_flags;
  const std::string key = cluster_session_key(peer_id, cluster_id_);
  connections_->with([&](ConnectionTable& table) { table[key] = std::move(record); });
  if (connections_changed_) connections_changed_();
}

void WebRtcSessionTable::set_data_channel_open(const std::string& peer_id, bool open) {
  const std::string key = cluster_session_key(peer_id, cluster_id_);
  const bool changed = connections_->with([&](ConnectionTable& table) {
    auto found = table.find(key);
    if (found == table.end() || found->second.data_channel_open == open) return false;
    found->second.data_channel_open = open;
    return true;
  });
  if (changed && connections_changed_) connections_changed_();
}

void WebRtcSessionTable::remove_record(const std::string& peer_id) {
  const std::string key = cluster_session_key(peer_id, cluster_id_);
  connections_->with([&](ConnectionTable& table) { table.erase(key); });
}

asio::awaitable<void> WebRtcSessionTable::close_peer_session(std::string peer_id) {
  negotiating_.erase(peer_id);
  std::shared_ptr<WebRtcPeerSession> session;
  if (auto found = sessions_.find(peer_id); found != sessions_.end()) {
    session = std::move(found->second);
    sessions_.erase(found);
  }
  if (session && session->peer_connection) {
    auto connection = session->peer_connection;
    co_await connection->close();
  }
  remove_record(peer_id);
  if (forget_peer) forget_peer(peer_id);
  if (connections_changed_) connections_changed_();
}

asio::awaitable<void> WebRtcSessionTable::close_all() {
  std::vector<std::string> peers;
  for (const auto& [peer_id, session] : sessions_) peers.push_back(peer_id);
  for (const auto& peer_id : peers) co_await close_peer_session(peer_id);
}

}  // namespace zurera
