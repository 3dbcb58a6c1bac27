// Desktop settings: the lobby-host normaliser, the resolution of host and port
// from the settings file and the environment, the application files, and the
// environment handed to the peer core.
#include "desktop/src/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/environment.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::desktop {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(NormalizeLobbyHost, Table) {
  struct Case {
    const char* input;
    const char* address;
    bool tls;
  };
  const Case cases[] = {
      {"  HTTP://Lobby.Example.org//  ", "Lobby.Example.org:8080", false},
      {"192.0.2.7:9000", "192.0.2.7:9000", false},
      {"lobby.example.org:443", "lobby.example.org:443", true},
      {"lobby.example.org/api", "lobby.example.org/api:8080", false},
      {"[::1]", "[::1]", false},
      {"zurera.network", "zurera.network:443", true},
      {"EU.Zurera.Network", "EU.Zurera.Network:443", true},
      {"notzurera.network", "notzurera.network:8080", false},
      {"http://eu.zurera.network/", "eu.zurera.network:443", true},
      // A lobby asked for over https keeps TLS on any port, and takes 443 without one.
      {"https://lobby.example.org:8443", "lobby.example.org:8443", true},
      {"HTTPS://lobby.example.org", "lobby.example.org:443", true},
      {"http://https://lobby.example.org", "lobby.example.org:443", true},
      // Only the first prefix goes: the rest holds a colon and stays as it is.
      {"https://http://lobby.example.org", "http://lobby.example.org", true},
      {"already.example:8080", "already.example:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto host = normalize_lobby_host(c.input);
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ(host->address, c.address);
    EXPECT_EQ(host->tls, c.tls);
    // A normalised address stays as it is (not the one that still holds a scheme).
    if (host->address.find("://") != std::string::npos) continue;
    auto again = normalize_lobby_host(host->address);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, host->address);
  }
  for (const char* blank : {"", " \t ", "https://", "///", "http://https:///"}) {
    SCOPED_TRACE(blank);
    auto host = normalize_lobby_host(blank);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error(), "Lobby server address is required.");
  }
}

TEST(NormalizeLobbyHost, DefaultHostLiesInTheNetworksDomain) {
  auto host = normalize_lobby_host(default_lobby_host());
  ASSERT_TRUE(host);
  EXPECT_EQ(host->address, std::string(default_lobby_host()) + ":443");
  EXPECT_TRUE(host->tls);
}

// A fresh configuration home with no lobby or port variables set.
class SettingsHome : public ::testing::Test {
 protected:
  fs::path app_dir() const { return home_.path() / "com.zurera.app"; }
  fs::path settings_file() const { return app_dir() / "desktop_settings.json"; }
  void write_settings(const std::string& text) {
    fs::create_directories(app_dir());
    test::write_file(settings_file(), text);
  }

  TempDir home_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().string()};
  ScopedEnv lobby_{"ZURERA_LOBBY_HOST", std::nullopt};
  ScopedEnv port_{"ZURERA_PROXY_PORT", std::nullopt};
};

TEST_F(SettingsHome, ResolutionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> lobby_env;
    std::optional<std::string> port_env;
    std::string host;
    std::uint16_t port;
  };
  const std::string fallback = std::string(default_lobby_host()) + ":443";
  const Case cases[] = {
      {"no file, no variables", std::nullopt, std::nullopt, std::nullopt, fallback, 11345},
      {"no file: the lobby variable, never the port variable", std::nullopt, " lobby.example.org ", "8080",
       "lobby.example.org:8080", 11345},
      {"no file, blank lobby variable", std::nullopt, "  ", std::nullopt, fallback, 11345},
      {"saved host and port win", R"({"proxy_port":4000,"lobby_host":"saved.example:1"})", "env.example:2",
       "9000", "saved.example:1", 4000},
      {"only the host saved: port 11345", R"({"lobby_host":"saved.example:1"})", std::nullopt, "9000",
       "saved.example:1", 11345},
      {"missing host key: the default, not the variable", R"({"proxy_port":4000})", "env.example:2",
       std::nullopt, fallback, 4000},
      {"blank saved host: the variable", R"({"lobby_host":"   ","proxy_port":0})", "env.example:2", "+8080",
       "env.example:2", 8080},
      {"blank saved host, no variable", R"({"lobby_host":"","unknown":[1]})", std::nullopt, std::nullopt,
       fallback, 11345},
      {"saved port 0, port variable with a space", R"({"proxy_port":0})", std::nullopt, " 8080", fallback,
       11345},
      {"saved port 0, port variable 0", R"({"proxy_port":0})", std::nullopt, "0", fallback, 11345},
      {"saved port 0, port variable too large", R"({"proxy_port":0})", std::nullopt, "70000", fallback,
       11345},
      {"saved port 0, negative port variable", R"({"proxy_port":0})", std::nullopt, "-1", fallback, 11345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_file());
    if (c.file) write_settings(*c.file);
    ScopedEnv lobby("ZURERA_LOBBY_HOST", c.lobby_env);
    ScopedEnv port("ZURERA_PROXY_PORT", c.port_env);
    auto host = load_desktop_settings();
    ASSERT_TRUE(host) << host.error().message;
    EXPECT_EQ(host->address, c.host);
    auto resolved_port = client_proxy_port();
    ASSERT_TRUE(resolved_port) << resolved_port.error().message;
    EXPECT_EQ(*resolved_port, c.port);
    // Reading never creates the file.
    EXPECT_EQ(fs::exists(settings_file()), c.file.has_value());
  }
}

TEST_F(SettingsHome, FilesThatAreNotARecordFailToParse) {
  for (const char* text : {"not json", R"({"proxy_port":70000})", R"({"proxy_port":"1"})",
                           R"({"lobby_host":"a.example","lobby_host":"b.example"})", "null"}) {
    SCOPED_TRACE(text);
    write_settings(text);
    const std::string message = "parse " + settings_file().string();
    auto host = load_desktop_settings();
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message, message);
    EXPECT_FALSE(host.error().cause.empty());
    auto port = client_proxy_port();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message, message);
  }
}

TEST_F(SettingsHome, ApplicationFilesLieInTheConfigHome) {
  auto config = app_client_config_path();
  auto db = app_tx_db_path();
  ASSERT_TRUE(config && db);
  EXPECT_EQ(*config, app_dir() / "client_config.json");
  EXPECT_EQ(*db, app_dir() / "zurera_transactions.db");
  EXPECT_TRUE(fs::is_directory(app_dir()));

  {  // A relative XDG_CONFIG_HOME does not count: HOME's .config is used.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    ScopedEnv home("HOME", home_.path().string());
    auto settings = desktop_settings_path();
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, home_.path() / ".config" / "com.zurera.app" / "desktop_settings.json");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto settings = desktop_settings_path();
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message, "failed to resolve app config directory");
  }
  {  // The configuration home is a file: the directory cannot be made.
    test::write_file(home_.path() / "file", "x");
    ScopedEnv xdg("XDG_CONFIG_HOME", (home_.path() / "file").string());
    auto settings = read_desktop_settings();
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message, "failed to create app config directory");
  }
}

TEST_F(SettingsHome, ExportReplacesTheCoresVariables) {
  ScopedEnv lobby("ZURERA_LOBBY_HOST", "outside.example:1");
  ScopedEnv port("ZURERA_PROXY_PORT", "1");
  ScopedEnv config("ZURERA_CONFIG_PATH", "/outside/client_config.json");
  ScopedEnv db("ZURERA_TX_DB_PATH", "/outside/db");
  ScopedEnv tls("ZURERA_LOBBY_TLS", "TRUE");

  // A plain lobby leaves the TLS switch as the process has it.
  ASSERT_TRUE(export_peer_environment(LobbyHost{"lobby.example.org:8080", false}, 4000));
  EXPECT_EQ(env("ZURERA_LOBBY_HOST"), "lobby.example.org:8080");
  EXPECT_EQ(env("ZURERA_PROXY_PORT"), "4000");
  EXPECT_EQ(env("ZURERA_CONFIG_PATH"), (app_dir() / "client_config.json").string());
  EXPECT_EQ(env("ZURERA_TX_DB_PATH"), (app_dir() / "zurera_transactions.db").string());
  EXPECT_EQ(env("ZURERA_LOBBY_TLS"), "TRUE");

  ScopedEnv no_tls("ZURERA_LOBBY_TLS", std::nullopt);
  ASSERT_TRUE(export_peer_environment(LobbyHost{"lobby.example.org:8443", true}, 4001));
  EXPECT_EQ(env("ZURERA_LOBBY_TLS"), "1");
  EXPECT_EQ(env("ZURERA_LOBBY_HOST"), "lobby.example.org:8443");
}

TEST_F(SettingsHome, ExportSetsNothingWhenAValueCannotBeStored) {
  ScopedEnv lobby("ZURERA_LOBBY_HOST", "before.example:1");
  ScopedEnv port("ZURERA_PROXY_PORT", "1");
  auto exported = export_peer_environment(LobbyHost{std::string("bad\0host:1", 10), false}, 4000);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message, "failed to set ZURERA_LOBBY_HOST");
  EXPECT_EQ(env("ZURERA_LOBBY_HOST"), "before.example:1");
  EXPECT_EQ(env("ZURERA_PROXY_PORT"), "1");

  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  exported = export_peer_environment(LobbyHost{"lobby.example.org:8080", false}, 4000);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message, "failed to resolve app config directory");
  EXPECT_EQ(env("ZURERA_PROXY_PORT"), "1");
}

}  // namespace
}  // namespace zurera::desktop
