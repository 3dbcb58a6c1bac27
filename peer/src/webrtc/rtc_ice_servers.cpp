/*
 * Turns configured ICE servers into the form the WebRTC layer takes, creates peer connections with
 * them, and builds the keys that name a session in the connection table. The conversion runs
 * inside connection creation, so a caller passes its configured entries as they are.
 */
#include "webrtc/rtc_ice_servers.hpp"

#include <algorithm>
#include <cctype>

namespace zurera {

namespace {

// Six characters are enough for the longer prefix, "turns:"; substr shortens the count for a
// shorter URL, so an empty one simply gives false. "TURNS:host" is cut to "TURNS:", lowered and
// matched.
bool is_turn_url(const std::string& url) {
  std::string head = url.substr(0, 6);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return head.starts_with("turn:") || head.starts_with("turns:");
}

}  // namespace

std::vector<platform::webrtc::IceServer> to_rtc_ice_servers(const std::vector<IceServerConfig>& servers) {
  using platform::webrtc::CredentialType;
  std::vector<platform::webrtc::IceServer> out;
  if (servers.empty()) {
    out.push_back(platform::webrtc::IceServer{{kDefaultStunUrl}, "", "", CredentialType::unspecified});
    return out;
  }
  out.reserve(servers.size());
  for (const auto& server : servers) {
    platform::webrtc::IceServer entry;
    entry.urls = server.urls;
    entry.username = server.username.value_or("");
    entry.credential = server.credential.value_or("");
    // One TURN URL among several marks the whole entry. User name and credential are copied above
    // in either case; only the credential type depends on this test.
    const bool turn = std::any_of(server.urls.begin(), server.urls.end(), is_turn_url);
    entry.credential_type = turn && !entry.username.empty() && !entry.credential.empty()
                                ? CredentialType::password
                                : CredentialType::unspecified;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::shared_ptr<platform::webrtc::PeerConnection>> create_peer_connection(
    const boost::asio::any_io_executor& executor, const std::vector<IceServerConfig>& servers,
    std::string log_name) {
  platform::webrtc::PeerConnectionConfig config;
  config.ice_servers = to_rtc_ice_servers(servers);
  config.log_name = std::move(log_name);
  return platform::webrtc::PeerConnection::create(executor, std::move(config));
}

std::string cluster_session_key(const std::string& peer_id, const std::string& cluster_id, bool answered) {
  std::string key = peer_id + "@cluster:" + cluster_id;
  if (answered) key += "/answered";
  return key;
}

}  // namespace zurera
