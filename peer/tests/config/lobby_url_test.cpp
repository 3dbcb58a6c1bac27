/*
 * Checks how a lobby address typed by a user becomes a host with a port and a TLS flag, and how
 * URLs and the status line are built from it. TLS can come from the scheme, the host, port 443 or
 * ZURERA_LOBBY_TLS. An address given with https is also remembered within the process, so the
 * order of calls matters and a test that expects plain HTTP needs an address not marked that way
 * before.
 */
#include "config/lobby_url.hpp"

#include <gtest/gtest.h>

#include "peer/tests/support/scoped_env.hpp"

namespace zurera {
namespace {

using test::ScopedEnv;

// Holds the expected result for one input; the scheme is never part of the address but shows up in
// the flag.
struct Case {
  const char* input;
  const char* address;
  bool tls;
  bool stable = true;  // normalising the result again gives the same text
};

// Normalisation with ZURERA_LOBBY_TLS unset.
const Case kCases[] = {
    {"127.0.0.1:8080", "127.0.0.1:8080", false},
    {"https://lobby.example.org/", "lobby.example.org:443", true},
    {"HTTPS://lobby.example.org:8443//", "lobby.example.org:8443", true},
    {"Https://lobby.example.org", "Https://lobby.example.org:8080", false,
     false},  // "Https://..." : last colon + "//..." invalid port
    {"http://192.0.2.7", "192.0.2.7:8080", false},
    {"HTTP://192.0.2.7:443", "192.0.2.7:443", true},
    {"zurera.network", "zurera.network:443", true},
    {"ZURERA.Network", "ZURERA.Network:443", true},
    {"eu.zurera.network", "eu.zurera.network:443", true},
    {"zurera.network:8080", "zurera.network:8080", true},
    {"notzurera.network", "notzurera.network:8080", false},
    {"[::1]:9000", "[::1]:9000", false},
    {"[::1]", "[::1]:8080", false},
    {"[::1]:abc", "[::1]:8080", false},
    {"[::1]abc", "[::1]:8080", false},
    {"[::1", "[::1:8080", false, false},  // "[" without "]": taken whole, no port
    {"[", "[:8080", false, false},
    {"::1", "::1:8080", false, false},
    {"host:", "host::8080", false, false},
    {"host:65536", "host:65536:8080", false, false},
    {"host:+9000", "host:9000", false},
    {"host:0", "host:0", false},
    {"host:+", "host:+:8080", false, false},
    {"host:-1", "host:-1:8080", false, false},
    {"", ":8080", false},
    {"   \t ", ":8080", false},
    {" \u00a0lobby.example.org:9000\u3000", "lobby.example.org:9000", false},
};

TEST(LobbyUrl, NormalisationTable) {
  ScopedEnv tls("ZURERA_LOBBY_TLS", std::nullopt);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    LobbyAddress got = normalize_lobby_address(c.input);
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.tls, c.tls);
    // Normalising a normalised text gives the same text (not for the degenerate forms).
    if (c.stable) {
      // Compares only the text; the TLS flag of the second pass is not checked.
      EXPECT_EQ(normalize_lobby_address(got.address).address, got.address);
    }
  }
}

TEST(LobbyUrl, EnvironmentSwitchesTls) {
  // Only "1" and "true" in any letter case switch TLS on. That also moves the default port from
  // 8080 to 443, while an explicit port stays.
  for (const char* on : {"1", "true", "TRUE", "tRuE"}) {
    ScopedEnv tls("ZURERA_LOBBY_TLS", on);
    EXPECT_EQ(normalize_lobby_address("127.0.0.1:8080"), (LobbyAddress{"127.0.0.1:8080", true})) << on;
    EXPECT_EQ(normalize_lobby_address("127.0.0.1").address, "127.0.0.1:443") << on;
    EXPECT_EQ(normalize_lobby_address("").address, ":443");
  }
  // The value is not trimmed, so " 1" does not count.
  for (const char* off : {"0", "yes", " 1", "", "false"}) {
    ScopedEnv tls("ZURERA_LOBBY_TLS", off);
    EXPECT_FALSE(normalize_lobby_address("127.0.0.1:8080").tls) << off;
  }
}

TEST(LobbyUrl, HttpsSchemeKeepsTlsForLaterCallsOnTheStoredText) {
  ScopedEnv tls("ZURERA_LOBBY_TLS", std::nullopt);
  // Shows the starting point: nothing about this address itself asks for TLS, so the later change
  // can only come from the https call.
  EXPECT_FALSE(normalize_lobby_address("secure-lobby.test:8443").tls);
  LobbyAddress given = normalize_lobby_address("https://secure-lobby.test:8443");
  EXPECT_EQ(given, (LobbyAddress{"secure-lobby.test:8443", true}));
  // The configuration stores only "secure-lobby.test:8443"; later calls stay on TLS.
  EXPECT_TRUE(normalize_lobby_address(given.address).tls);
  EXPECT_EQ(lobby_http_url(given.address, "/api/peers/register"),
            "https://secure-lobby.test:8443/api/peers/register");
  // An explicit plain scheme takes it back.
  EXPECT_FALSE(normalize_lobby_address("http://secure-lobby.test:8443").tls);
  // The plain scheme has cleared the remembered state for later calls too, so the test can be
  // repeated in the same process.
  EXPECT_FALSE(normalize_lobby_address("secure-lobby.test:8443").tls);
}

TEST(LobbyUrl, HttpUrls) {
  ScopedEnv tls("ZURERA_LOBBY_TLS", std::nullopt);
  // The slash between address and path is added only when missing, and an empty path gives "/".
  // Query strings pass through unchanged.
  EXPECT_EQ(lobby_http_url("lobby.example.org:443", "api/public/config"),
            "https://lobby.example.org:443/api/public/config");
  EXPECT_EQ(lobby_http_url("lobby.example.org:443", "/api/public/config"),
            "https://lobby.example.org:443/api/public/config");
  EXPECT_EQ(lobby_http_url("127.0.0.1:8080", ""), "http://127.0.0.1:8080/");
  EXPECT_EQ(lobby_http_url("127.0.0.1:8080", "/api/public/transactions?limit=200"),
            "http://127.0.0.1:8080/api/public/transactions?limit=200");
}

TEST(LobbyUrl, ApiLine) {
  {
    ScopedEnv tls("ZURERA_LOBBY_TLS", std::nullopt);
    EXPECT_EQ(lobby_api_line("127.0.0.1:8080"),
              " Lobby API: http://127.0.0.1:8080 (ZURERA_LOBBY_TLS=(unset))");
  }
  {
    ScopedEnv tls("ZURERA_LOBBY_TLS", "");
    // An empty value is shown as empty, unlike an unset one.
    EXPECT_EQ(lobby_api_line("127.0.0.1:8080"), " Lobby API: http://127.0.0.1:8080 (ZURERA_LOBBY_TLS=)");
  }
  {
    // A value that is not valid UTF-8 is reported as if it were unset.
    ScopedEnv tls("ZURERA_LOBBY_TLS", "\xff");
    EXPECT_EQ(lobby_api_line("127.0.0.1:8080"),
              " Lobby API: http://127.0.0.1:8080 (ZURERA_LOBBY_TLS=(unset))");
  }
  {
    // The value is printed in its original case, and the scheme changes while the port stays 8080.
    ScopedEnv tls("ZURERA_LOBBY_TLS", "True");
    EXPECT_EQ(lobby_api_line("127.0.0.1:8080"), " Lobby API: https://127.0.0.1:8080 (ZURERA_LOBBY_TLS=True)");
  }
}

}  // namespace
}  // namespace zurera
