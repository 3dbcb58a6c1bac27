#pragma once
// The peer connections of a cluster session and the ICE servers they use,
// converted from the entries the lobby or ZURERA_ICE_SERVERS give.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "p2p_protocol/ice_server_config.hpp"
#include "platform/core/result.hpp"
#include "platform/webrtc/ice_server.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace zurera {

// The public STUN server used when no entry is given.
inline constexpr const char* kDefaultStunUrl = "stun:stun.l.google.com:19302";

// One entry per input entry, in order; an empty list gives the default STUN
// entry alone. An entry has password credentials when one of its URLs starts
// with "turn:" or "turns:" (any letter case) and both user name and
// credential are non-empty.
std::vector<platform::webrtc::IceServer> to_rtc_ice_servers(const std::vector<IceServerConfig>& servers);

// A data-channel-only peer connection on the executor (the lobby session's
// strand) with the ICE servers converted; webrtcbin's error unchanged. Its
// state-change lines in the log name it by `log_name` ("session to <peer id>").
Result<std::shared_ptr<platform::webrtc::PeerConnection>> create_peer_connection(
    const boost::asio::any_io_executor& executor, const std::vector<IceServerConfig>& servers,
    std::string log_name = "connection");

// "{peer id}@cluster:{cluster id}": the connection-table key of a direct
// session this peer offered. A session it answered (the peer borrows from
// this one) is keyed "{peer id}@cluster:{cluster id}/answered", so two peers
// that lend to each other keep a row per direction.
std::string cluster_session_key(const std::string& peer_id, const std::string& cluster_id,
                                bool answered = false);

}  // namespace zurera
