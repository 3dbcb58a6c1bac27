#pragma once
// ICE servers in the form the WebRTC layer takes them, and their translation
// into webrtcbin's settings: one "stun-server" URI and any number of TURN URIs
// that carry their credentials.
#include <optional>
#include <string>
#include <vector>

namespace zurera::platform::webrtc {

enum class CredentialType { unspecified, password };

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:…"
  std::string username;
  std::string credential;
  CredentialType credential_type = CredentialType::unspecified;
};

struct WebrtcbinIceUris {
  std::optional<std::string> stun;  // webrtcbin takes one STUN server: the first one given
  std::vector<std::string> turn;    // "turn://user:pass@host:port?transport=…", credentials percent-encoded
};

// TURN URLs of an entry without password credentials are left out (a TURN
// server cannot be used without them); URLs of other schemes are ignored.
WebrtcbinIceUris webrtcbin_ice_uris(const std::vector<IceServer>& servers);

}  // namespace zurera::platform::webrtc
