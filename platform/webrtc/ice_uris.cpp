#include <cctype>
#include <string_view>

#include "platform/http/query.hpp"
#include "platform/webrtc/ice_server.hpp"

namespace zurera::platform::webrtc {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host:port" as given, with the scheme's default port added when none is.
std::string with_port(std::string_view host_port, std::string_view default_port) {
  const auto bracket = host_port.rfind(']');
  const auto colon = host_port.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string out(host_port);
  if (!has_port) out.append(":").append(default_port);
  return out;
}

struct Split {
  std::string scheme;     // lower case, without ":"
  std::string_view rest;  // after "scheme:", without "//"
};

std::optional<Split> split_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Split split{lower(url.substr(0, colon)), url.substr(colon + 1)};
  if (split.rest.starts_with("//")) split.rest.remove_prefix(2);
  return split;
}

}  // namespace

WebrtcbinIceUris webrtcbin_ice_uris(const std::vector<IceServer>& servers) {
  WebrtcbinIceUris uris;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto split = split_scheme(url);
      if (!split) continue;
      if (split->scheme == "stun" || split->scheme == "stuns") {
        if (!uris.stun)
          uris.stun = "stun://" + with_port(split->rest.substr(0, split->rest.find('?')), "3478");
        continue;
      }
      if (split->scheme != "turn" && split->scheme != "turns") continue;
      if (server.credential_type != CredentialType::password) continue;
      const auto query_at = split->rest.find('?');
      const std::string_view host_port = split->rest.substr(0, query_at);
      const std::string_view query =
          query_at == std::string_view::npos ? std::string_view() : split->rest.substr(query_at);
      uris.turn.push_back(split->scheme + "://" + http::percent_encode(server.username) + ":" +
                          http::percent_encode(server.credential) + "@" +
                          with_port(host_port, split->scheme == "turns" ? "5349" : "3478") +
                          std::string(query));
    }
  }
  return uris;
}

}  // namespace zurera::platform::webrtc
