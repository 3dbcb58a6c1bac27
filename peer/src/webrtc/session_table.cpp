/*
 * Keeps one cluster's WebRTC sessions, at most one per peer and direction, next to their records
 * in a connection table shared with others. Sessions and records are entered separately: insert
 * stores the session, register_peer_session writes the row, and set_data_channel_open updates a
 * row that already exists. Closing goes through drop_sessions, which removes both, closes the
 * channels, waits a bounded time and then closes the peer connections. Only after that does
 * after_close tell the owner.
 */
#include "webrtc/session_table.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>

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

WebRtcSessionTable::WebRtcSessionTable(std::string cluster_id,
                                       std::shared_ptr<SharedConnectionTable> connections,
                                       std::function<void()> connections_changed)
    : cluster_id_(std::move(cluster_id)),
      connections_(std::move(connections)),
      connections_changed_(std::move(connections_changed)) {}

// The shared table outlives this object's use of it, so rows left behind would show sessions that
// are gone. Neither forget_peer nor the change callback runs here.
WebRtcSessionTable::~WebRtcSessionTable() {
  // Sessions still here close with their peer connections' destructors; their records go.
  for (const auto& [key, session] : sessions_) remove_record(key.first, key.second);
}

std::string WebRtcSessionTable::record_key(const std::string& peer_id, std::uint8_t direction) const {
  return cluster_session_key(peer_id, cluster_id_, direction == kAnsweringDirection);
}

// Puts the session in its slot and closes the one it displaces in a spawned task, so the caller
// need not wait. The connection record is left alone; register_peer_session overwrites it under
// the same key.
void WebRtcSessionTable::insert(const std::string& peer_id, std::uint8_t direction,
                                std::shared_ptr<WebRtcPeerSession> session) {
  auto& slot = sessions_[SessionKey(peer_id, direction)];
  auto replaced = std::exchange(slot, std::move(session));
  // Inserting the same session again, or a new session object around the same peer connection,
  // must not close the connection still in use.
  if (replaced && replaced->peer_connection && replaced != slot &&
      (!slot || replaced->peer_connection != slot->peer_connection)) {
    auto connection = replaced->peer_connection;
    // Read before the spawn call: argument evaluation order is unspecified, so the move in the
    // last argument could empty the pointer before its executor was fetched.
    auto executor = connection->executor();
    platform::runtime::spawn(executor, "close replaced WebRTC session",
                             close_connection(std::move(connection)));
  }
}

std::shared_ptr<WebRtcPeerSession> WebRtcSessionTable::find(const std::string& peer_id,
                                                            std::uint8_t direction) const {
  auto found = sessions_.find(SessionKey(peer_id, direction));
  return found == sessions_.end() ? nullptr : found->second;
}

// Compares channel identity, not just the peer, so a late event from a channel that was since
// replaced or dropped matches neither direction and gives nullopt.
std::optional<std::uint8_t> WebRtcSessionTable::side_of(const std::string& peer_id,
                                                        const platform::webrtc::DataChannel* channel) const {
  for (const std::uint8_t direction : {kOfferingDirection, kAnsweringDirection}) {
    auto session = find(peer_id, direction);
    if (session && session->data_channel.get() == channel) return direction;
  }
  return std::nullopt;
}

bool WebRtcSessionTable::has_open_peer_session(const std::string& peer_id, std::uint8_t direction) const {
  auto session = find(peer_id, direction);
  return session && session_data_channel_open(*session);
}

// Starts the row with its channel marked closed, replacing a row already under that key. Call it
// before set_data_channel_open, which ignores a missing row.
void WebRtcSessionTable::register_peer_session(const std::string& peer_id, std::uint64_t attestation_flags,
                                               std::uint8_t direction) {
  ConnectionRecord record;
  record.peer_id = peer_id;
  record.cluster_id = cluster_id_;
  record.direction =
      direction == kOfferingDirection ? ConnectionDirection::outbound : ConnectionDirection::inbound;
  record.connected_at = std::chrono::steady_clock::now();
  record.data_channel_open = false;
  record.attestation_flags = attestation_flags;
  const std::string key = record_key(peer_id, direction);
  connections_->with([&](ConnectionTable& table) { table[key] = std::move(record); });
  if (connections_changed_) connections_changed_();
}

void WebRtcSessionTable::set_data_channel_open(const std::string& peer_id, std::uint8_t direction,
                                               bool open) {
  const std::string key = record_key(peer_id, direction);
  // The lambda reports whether the flag really flipped, so a repeated open or close causes no
  // notification. The callback runs after with() has returned, outside the access to the shared
  // table.
  const bool changed = connections_->with([&](ConnectionTable& table) {
    auto found = table.find(key);
    if (found == table.end() || found->second.data_channel_open == open) return false;
    found->second.data_channel_open = open;
    return true;
  });
  if (changed && connections_changed_) connections_changed_();
}

void WebRtcSessionTable::remove_record(const std::string& peer_id, std::uint8_t direction) {
  const std::string key = record_key(peer_id, direction);
  connections_->with([&](ConnectionTable& table) { table.erase(key); });
}

namespace {

// Until every channel is closed, or the bound passes.
asio::awaitable<void> wait_channels_closed(
    std::vector<std::shared_ptr<platform::webrtc::DataChannel>> channels) {
  // The deadline is fixed once, before the loop, so polling does not extend it. Channels still
  // open when it passes are simply left to the caller, which goes on to close their connections.
  const auto until = std::chrono::steady_clock::now() + kChannelCloseBound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::erase_if(channels, [](const auto& channel) { return channel->ready_state() == ReadyState::closed; });
    if (channels.empty() || std::chrono::steady_clock::now() >= until) co_return;
    timer.expires_after(kChannelClosePoll);
    // as_tuple turns a timer error into a result that is dropped, so a cancelled wait does not
    // throw; the loop just checks the channels and the deadline again.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// Shared path of every close. A key without a session still has its record removed, so calling it
// twice is harmless. Everything up to the channel wait runs without suspending, so other work on
// the same serial executor sees the sessions either all present or all gone.
asio::awaitable<void> WebRtcSessionTable::drop_sessions(std::vector<SessionKey> keys) {
  std::vector<std::shared_ptr<WebRtcPeerSession>> dropped;
  for (const auto& [peer_id, direction] : keys) {
    if (auto found = sessions_.find(SessionKey(peer_id, direction)); found != sessions_.end()) {
      // The local list now owns the sessions and keeps channels and connections alive across the
      // waits below, after the table has let go of them.
      dropped.push_back(std::move(found->second));
      sessions_.erase(found);
    }
    remove_record(peer_id, direction);
  }
  // Out of the table first: the close handlers of these channels find no session to close again.
  std::vector<std::shared_ptr<platform::webrtc::DataChannel>> channels;
  for (const auto& session : dropped) {
    if (!session->data_channel) continue;
    session->data_channel->close("the session closed");
    channels.push_back(session->data_channel);
  }
  if (!channels.empty()) co_await wait_channels_closed(std::move(channels));
  // Connections close one after another, and only after the channel wait, because closing one
  // earlier would take away the transport its channel is still using to finish its close.
  for (const auto& session : dropped) {
    if (!session->peer_connection) continue;
    auto connection = session->peer_connection;
    co_await connection->close();
  }
}

// Runs once the sessions are out of the table. With the offered session closed and the answered
// one still there, forget_peer is held back until the second close; the change callback runs both
// times.
void WebRtcSessionTable::after_close(const std::string& peer_id) {
  const bool left = find(peer_id, kOfferingDirection) || find(peer_id, kAnsweringDirection);
  if (forget_peer && !left) forget_peer(peer_id);
  if (connections_changed_) connections_changed_();
}

asio::awaitable<void> WebRtcSessionTable::close_session(std::string peer_id, std::uint8_t direction) {
  std::vector<SessionKey> keys{SessionKey(peer_id, direction)};
  co_await drop_sessions(std::move(keys));
  after_close(peer_id);
}

asio::awaitable<void> WebRtcSessionTable::close_peer_session(std::string peer_id) {
  std::vector<SessionKey> keys{SessionKey(peer_id, kAnsweringDirection),
                               SessionKey(peer_id, kOfferingDirection)};
  co_await drop_sessions(std::move(keys));
  after_close(peer_id);
}

asio::awaitable<void> WebRtcSessionTable::close_all() {
  // Every channel's close goes out at once, and the wait for them is one.
  std::vector<SessionKey> keys;
  // Keys are copied out first because drop_sessions erases from sessions_, which would invalidate
  // an iteration over it.
  for (const auto& [key, session] : sessions_) keys.push_back(key);
  // Passed as a copy, not moved, since the keys are needed again below. The set then reduces a
  // peer with both directions, two keys, to one after_close call.
  co_await drop_sessions(keys);
  std::unordered_set<std::string> peers;
  for (const auto& key : keys) peers.insert(key.first);
  for (const auto& peer_id : peers) after_close(peer_id);
}

}  // namespace zurera
