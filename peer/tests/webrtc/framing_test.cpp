/*
 * Checks the pure helpers behind the WebRTC sessions, without any connection: turning ICE server
 * settings into the form the platform takes, building session keys, cutting text into UTF-8
 * pieces, wording the chunk log line and reading the encryption switch. Most cases are tables or
 * small inputs whose results are compared exactly, so a change of wording or key format shows up
 * here. The tests share no state except the process environment, which the last one changes and
 * then clears.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "webrtc/dc_framing.hpp"
#include "webrtc/rtc_ice_servers.hpp"

namespace zurera {
namespace {

using platform::webrtc::CredentialType;

TEST(RtcIceServers, EmptyListGivesThePublicStunServer) {
  const auto servers = to_rtc_ice_servers({});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:stun.l.google.com:19302"});
  EXPECT_EQ(servers[0].username, "");
  EXPECT_EQ(servers[0].credential, "");
  EXPECT_EQ(servers[0].credential_type, CredentialType::unspecified);
}

// The password type needs a TURN URL, a non-empty username and a credential together. The texts
// themselves are passed on whatever the type, an absent one as "".
TEST(RtcIceServers, PasswordCredentialsOnlyForTurnWithUserAndCredential) {
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> username, credential;
    CredentialType expected;
  };
  // The scheme is matched without regard to case, one TURN URL among several is enough, and
  // "turn:" counts even with no host. An empty username or an absent credential leaves the type
  // unspecified, as does a list with only STUN URLs or none.
  const std::vector<Case> cases = {
      {{"TURN:relay.example.org:3478"}, "u", "p", CredentialType::password},
      {{"stun:a.example.org", "turns:relay.example.org"}, "u", "p", CredentialType::password},
      {{"turn:"}, "u", "p", CredentialType::password},
      {{"turns:relay.example.org"}, "u", std::nullopt, CredentialType::unspecified},
      {{"turn:relay.example.org"}, "", "p", CredentialType::unspecified},
      {{"stun:a.example.org", "stun:b.example.org"}, "u", "p", CredentialType::unspecified},
      {{}, "u", "p", CredentialType::unspecified},
  };
  for (const auto& c : cases) {
    const auto out = to_rtc_ice_servers({IceServerConfig{c.urls, c.username, c.credential}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].credential_type, c.expected) << (c.urls.empty() ? "(no urls)" : c.urls[0]);
    EXPECT_EQ(out[0].urls, c.urls);
    EXPECT_EQ(out[0].username, c.username.value_or(""));
    EXPECT_EQ(out[0].credential, c.credential.value_or(""));
  }
}

TEST(ClusterSessionKey, PeerFirstThenClusterAndTheAnsweredSideApart) {
  // The side defaults to the offering one; the suffix lets both sessions with one peer sit in the
  // same table under different keys.
  EXPECT_EQ(cluster_session_key("p1", "c9"), "p1@cluster:c9");
  EXPECT_EQ(cluster_session_key("p1", "c9", true), "p1@cluster:c9/answered");
}

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

TEST(SplitUtf8Chunks, NeverCutsACharacterAndJoinsBackToTheText) {
  // One byte over the maximum: 3072 + 1.
  const std::string ascii(3073, 'a');
  auto pieces = split_utf8_chunks(ascii, 3072);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 3072u);
  EXPECT_EQ(pieces[1].size(), 1u);

  // "é" (2 bytes) straddles byte 3072.
  const std::string straddling = std::string(3071, 'a') + "é" + "z";
  // The first byte of "é" is the 3072nd, so a cut at the maximum would split it. The piece ends at
  // 3071 instead and the remaining 2 + 1 bytes form the second.
  pieces = split_utf8_chunks(straddling, 3072);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 3071u);
  EXPECT_EQ(pieces[1], "éz");

  // A character longer than the maximum (or maximum 0) is a piece of its own.
  const std::string mixed = "a€😀b";
  EXPECT_EQ(split_utf8_chunks(mixed, 0), (std::vector<std::string>{"a", "€", "😀", "b"}));
  EXPECT_EQ(split_utf8_chunks(mixed, 2), (std::vector<std::string>{"a", "€", "😀", "b"}));
  // "a" and "€" take 1 + 3 = 4 bytes and share a piece; the emoji fills 4 alone, which leaves "b"
  // by itself.
  EXPECT_EQ(split_utf8_chunks(mixed, 4), (std::vector<std::string>{"a€", "😀", "b"}));
  // Empty text gives no pieces at all, not one empty piece.
  EXPECT_TRUE(split_utf8_chunks("", 10).empty());

  // Every maximum, on text of every character length: whole characters, the text back.
  const std::string text = "x\xC3\xA9y\xE2\x82\xAC\xF0\x9F\x98\x80z";
  // The text is 1 + 2 + 1 + 3 + 4 + 1 = 12 bytes, so the maximum runs from 0 to 13, past the point
  // where everything fits in one piece.
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    pieces = split_utf8_chunks(text, max);
    EXPECT_EQ(joined(pieces), text) << max;
    for (const auto& piece : pieces) {
      // UTF-8 continuation bytes have the form 10xxxxxx; masking with 0xC0 leaves 0x80 for those
      // alone.
      EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80)
          << "piece starts inside a character, max " << max;
    }
  }
}

TEST(ChunkedRequestSizeLine, PlainAndRedactedWordings) {
  EXPECT_EQ(chunked_request_size_line("r1", 5000, 2, 3072, false),
            "📦 Proxy request r1 is 5000 bytes; sending in 2 WebRTC chunks (max 3072 bytes/chunk)");
  EXPECT_EQ(chunked_request_size_line("r1", 5000, 2, 3072, true),
            "📦 Proxy request r1: 5000 bytes in 2 WebRTC chunks (payload redacted, max 3072 bytes/chunk)");
}

TEST(E2eeEnabledDc, OnWhenUnsetOrTrueOffOtherwise) {
  struct Case {
    const char* value;  // null: unset
    bool expected;
  };
  // Unset and empty differ: unset means on, empty means off. "true" is matched in any letter case,
  // while other words such as "yes" turn it off.
  for (const Case& c : {Case{nullptr, true}, Case{"1", true}, Case{"TrUe", true}, Case{"", false},
                        Case{"0", false}, Case{"yes", false}}) {
    if (c.value) {
      setenv("ZURERA_E2EE_ENABLED", c.value, 1);
    } else {
      unsetenv("ZURERA_E2EE_ENABLED");
    }
    // Passes only if the variable is read anew at each call; a value cached from the first case
    // would break the later ones.
    EXPECT_EQ(e2ee_enabled_dc(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so later tests get the default back.
  unsetenv("ZURERA_E2EE_ENABLED");
}

}  // namespace
}  // namespace zurera
