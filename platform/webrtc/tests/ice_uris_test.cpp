#include <gtest/gtest.h>

#include "platform/webrtc/ice_server.hpp"

namespace zurera::platform::webrtc {
namespace {

IceServer turn(std::vector<std::string> urls, std::string user, std::string pass) {
  return IceServer{std::move(urls), std::move(user), std::move(pass), CredentialType::password};
}

TEST(WebrtcbinIceUris, TakesTheFirstStunServerAndEveryTurnUrlWithEncodedCredentials) {
  const std::vector<IceServer> servers = {
      IceServer{{"stun:stun.example.org:19302", "stun:second.example.org:3478"},
                "",
                "",
                CredentialType::unspecified},
      turn({"turn:127.0.0.1:3478?transport=udp", "TURNS:relay.example.org"}, "user@x", "p:a/s s%"),
      IceServer{{"stun:[::1]"}, "", "", CredentialType::unspecified},
  };
  const auto uris = webrtcbin_ice_uris(servers);
  EXPECT_EQ(uris.stun, "stun://stun.example.org:19302");
  ASSERT_EQ(uris.turn.size(), 2u);
  EXPECT_EQ(uris.turn[0], "turn://user%40x:p%3Aa%2Fs%20s%25@127.0.0.1:3478?transport=udp");
  EXPECT_EQ(uris.turn[1], "turns://user%40x:p%3Aa%2Fs%20s%25@relay.example.org:5349");
}

TEST(WebrtcbinIceUris, LeavesOutTurnWithoutPasswordCredentialsAndUnknownSchemes) {
  const std::vector<IceServer> servers = {
      IceServer{{"turn:relay.example.org:3478"}, "user", "", CredentialType::unspecified},
      IceServer{{"https://example.org", "nonsense"}, "", "", CredentialType::unspecified},
      IceServer{{"stun:[::1]"}, "", "", CredentialType::unspecified},
  };
  const auto uris = webrtcbin_ice_uris(servers);
  EXPECT_TRUE(uris.turn.empty());
  EXPECT_EQ(uris.stun, "stun://[::1]:3478");
  EXPECT_FALSE(webrtcbin_ice_uris({}).stun.has_value());
}

}  // namespace
}  // namespace zurera::platform::webrtc
