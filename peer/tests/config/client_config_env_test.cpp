/*
 * Checks how environment variables and start-up arguments are merged into a ClientConfig, and how
 * the peer's identity is filled, replaced and reset. Most tests set variables through ScopedEnv,
 * call one function and compare the config or the returned value. The cases mainly pin down
 * precedence between file, environment and built-in default, and how blank or malformed text is
 * treated. Because the environment is shared by the whole process, variables that could influence
 * a result are set or cleared first.
 */
#include "config/client_config_env.hpp"

#include <gtest/gtest.h>

#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/scoped_env.hpp"

namespace zurera {
namespace {

using test::cluster;
using test::ScopedEnv;
using test::server;

// Clears every variable the start-up overrides read.
struct CleanEnv {
  // std::nullopt means the variable is absent, which is distinct from an empty value. Create a
  // CleanEnv before a test's own ScopedEnv, so that the later value for the same variable is the
  // one in force.
  ScopedEnv lobby_tls{"ZURERA_LOBBY_TLS", std::nullopt};
  ScopedEnv p2p{"ZURERA_P2P_MODE", std::nullopt};
  ScopedEnv urod{"ZURERA_DEVAVIZID_UROD_URL", std::nullopt};
};

// Has a peer id, a service id and a cluster. The override tests below expect setup_complete to
// become true for this config once a server is known, and to stay false for a default one.
ClientConfig registered_with_cluster() {
  ClientConfig c;
  c.peer_id = "p";
  c.service_id = "s";
  c.clusters.push_back(cluster("c"));
  return c;
}

TEST(RuntimeOverrides, LobbyAddressOfTheFileNeverSurvives) {
  CleanEnv env;
  ClientConfig c;
  c.lobby_host = "other-lobby.example:9000";
  apply_runtime_overrides(c, "127.0.0.1:8080", std::nullopt);
  EXPECT_EQ(c.lobby_host, "127.0.0.1:8080");
  // An https address without a port loses its scheme and trailing slash and gets port 443.
  apply_runtime_overrides(c, "https://lobby.example.org/", std::nullopt);
  EXPECT_EQ(c.lobby_host, "lobby.example.org:443");
}

TEST(RuntimeOverrides, NetworkModeOnlyWhileCluster) {
  CleanEnv env;
  {
    // The value is matched without regard to case or surrounding blanks.
    ScopedEnv mode("ZURERA_P2P_MODE", " SWARM ");
    ClientConfig c;
    apply_runtime_overrides(c, "", std::nullopt);
    EXPECT_EQ(c.p2p_mode, NetworkScope::swarm);
    // The variable still says swarm here, but a mode that is no longer cluster counts as chosen
    // and is left alone.
    c.p2p_mode = NetworkScope::both;
    apply_runtime_overrides(c, "", std::nullopt);
    EXPECT_EQ(c.p2p_mode, NetworkScope::both);
  }
  // An unknown mode is ignored and the config keeps cluster.
  ScopedEnv mode("ZURERA_P2P_MODE", "mesh");
  ClientConfig c;
  apply_runtime_overrides(c, "", std::nullopt);
  EXPECT_EQ(c.p2p_mode, NetworkScope::cluster);
}

TEST(RuntimeOverrides, DevavizidUrodUrl) {
  CleanEnv env;
  ScopedEnv url("ZURERA_DEVAVIZID_UROD_URL", "  http://cell.local:9000/// ");
  {
    ClientConfig c = registered_with_cluster();
    c.llm_servers.push_back(server("a", "ollama", "http://o"));
    // This entry is found although its kind differs from devavizid-urod in case and in the
    // underscore. It is updated in place: url, attached and source are overwritten, while the
    // spelling of the kind and the label stay.
    c.llm_servers.push_back(server("b", "Devavizid_UROD", "old"));
    c.llm_servers.back().label = "mine";
    apply_runtime_overrides(c, "", std::string("127.0.0.1:11434"));  // Ollama host ignored
    ASSERT_EQ(c.llm_servers.size(), 2u);
    const LlmServerEntry& e = c.llm_servers[1];
    EXPECT_EQ(e.kind, "Devavizid_UROD");
    EXPECT_EQ(e.url, "http://cell.local:9000");
    EXPECT_TRUE(e.attached);
    EXPECT_EQ(e.source, "cli");
    EXPECT_EQ(e.label, "mine");
    EXPECT_EQ(c.llm_url, "http://cell.local:9000");
    EXPECT_EQ(c.llm_backend, "devavizid-urod");
    EXPECT_TRUE(c.setup_complete);
  }
  {
    ClientConfig c;
    // With no matching entry a new one is added, with a generated id of 36 characters, the length
    // of a hyphenated UUID. A backend that is already set is kept; in the block above it was unset
    // and got filled in.
    c.llm_backend = "vllm";
    apply_runtime_overrides(c, "", std::nullopt);
    ASSERT_EQ(c.llm_servers.size(), 1u);
    EXPECT_EQ(c.llm_servers[0].kind, "devavizid-urod");
    EXPECT_EQ(c.llm_servers[0].id.size(), 36u);
    EXPECT_TRUE(c.llm_servers[0].advertise_to_cluster);
    EXPECT_EQ(c.llm_backend, "vllm");
    EXPECT_FALSE(c.setup_complete);  // no identity
  }
}

TEST(RuntimeOverrides, DevavizidUrodUrlOfOnlySlashesIsUnset) {
  CleanEnv env;
  // Each value is empty once blanks and slashes are stripped, so it does not count as a URL and
  // the Ollama host is used, unlike in the test above where the URL wins.
  for (const char* value : {"///", " / / ", ""}) {
    ScopedEnv url("ZURERA_DEVAVIZID_UROD_URL", value);
    ClientConfig c;
    apply_runtime_overrides(c, "", std::string("127.0.0.1:11434"));
    ASSERT_EQ(c.llm_servers.size(), 1u) << value;
    EXPECT_EQ(c.llm_servers[0].kind, "ollama");
  }
}

TEST(RuntimeOverrides, OllamaHost) {
  CleanEnv env;
  {
    ClientConfig c = registered_with_cluster();
    apply_runtime_overrides(c, "", std::string("127.0.0.1:11434"));
    ASSERT_EQ(c.llm_servers.size(), 1u);
    EXPECT_EQ(c.llm_servers[0].url, "http://127.0.0.1:11434");
    EXPECT_EQ(c.llm_servers[0].source, "cli");
    EXPECT_TRUE(c.llm_servers[0].attached);
    EXPECT_EQ(c.llm_backend, "ollama");
    EXPECT_TRUE(c.setup_complete);
  }
  {
    ClientConfig c;
    c.setup_complete = true;
    // The list already has a server, so the Ollama host adds no entry and leaves this one
    // unchanged; only llm_url takes the new address.
    c.llm_servers.push_back(server("a", "vllm", "http://v"));
    c.llm_backend = "vllm";
    apply_runtime_overrides(c, "", std::string("gpu-box:11434"));
    ASSERT_EQ(c.llm_servers.size(), 1u);
    EXPECT_EQ(c.llm_servers[0].url, "http://v");
    EXPECT_EQ(c.llm_url, "http://gpu-box:11434");
    EXPECT_EQ(c.llm_backend, "vllm");
    EXPECT_TRUE(c.setup_complete);  // never cleared
  }
  // A host given with its scheme keeps it (no "http://http://").
  for (const char* host : {"http://gpu-box:11434", "HTTPS://gpu-box:11434"}) {
    ClientConfig c;
    apply_runtime_overrides(c, "", std::string(host));
    // The scheme is recognised in either case and the text is kept as typed, so HTTPS stays in
    // capitals.
    EXPECT_EQ(c.llm_servers.at(0).url, host);
    EXPECT_EQ(c.llm_url, host);
  }
  {
    ClientConfig c;
    apply_runtime_overrides(c, "", std::nullopt);
    EXPECT_TRUE(c.llm_servers.empty());
    EXPECT_FALSE(c.llm_url);
  }
}

TEST(ConfiguredDefaults, GenerationLengths) {
  struct Case {
    const char* env;
    std::optional<std::uint64_t> want;
  };
  // Accepted are decimal digits with an optional plus sign, and nothing around them: unlike the
  // mode and URL variables, a trailing blank makes the value invalid. Zero counts as unset. The
  // largest 64-bit value, 18446744073709551615, still passes, and one more overflows and is
  // dropped.
  const Case cases[] = {{"4096", 4096},
                        {"+4096", 4096},
                        {"0", std::nullopt},
                        {"4096 ", std::nullopt},
                        {"-1", std::nullopt},
                        {"+", std::nullopt},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt},
                        {"", std::nullopt}};
  ClientConfig c;
  for (const Case& k : cases) {
    ScopedEnv ctx("ZURERA_DEFAULT_NUM_CTX", k.env);
    ScopedEnv predict("ZURERA_DEFAULT_NUM_PREDICT", k.env);
    EXPECT_EQ(default_num_ctx(c), k.want) << k.env;
    EXPECT_EQ(default_num_predict(c), k.want) << k.env;
  }
  ScopedEnv ctx("ZURERA_DEFAULT_NUM_CTX", "8192");
  // A value in the config wins over the environment, even 0, which would count as unset if it came
  // from the variable.
  c.default_num_ctx = 0;
  EXPECT_EQ(default_num_ctx(c), 0u);
}

TEST(EnvironmentReaders, Bootnodes) {
  {
    ScopedEnv b("ZURERA_BOOTNODES", std::nullopt);
    EXPECT_TRUE(bootnodes_from_env().empty());
  }
  // The list is split at commas, each part is trimmed, and blank parts are dropped, so five parts
  // give two addresses in their original order.
  ScopedEnv b("ZURERA_BOOTNODES", " /ip4/1.2.3.4/tcp/1 ,, ,/dns/x/tcp/2,");
  EXPECT_EQ(bootnodes_from_env(), (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "/dns/x/tcp/2"}));
}

TEST(EnvironmentReaders, DockerClusterName) {
  // A blank cluster name counts as unset, so the lookup moves on to the room name, which is
  // returned with its blanks.
  ScopedEnv cluster("ZURERA_CLUSTER_NAME", "   ");
  ClientConfig c;
  {
    ScopedEnv room("ZURERA_ROOM_NAME", " asia ");
    EXPECT_EQ(docker_cluster_name(c), " asia ");
  }
  ScopedEnv room("ZURERA_ROOM_NAME", std::nullopt);
  EXPECT_EQ(docker_cluster_name(c), "europe");
  // An explicitly empty cluster in the config is returned as it is and not replaced by europe.
  c.cluster = "";
  EXPECT_EQ(docker_cluster_name(c), "");
}

TEST(EnvironmentReaders, BindAddressAndExposure) {
  {
    ScopedEnv bind("ZURERA_PROXY_BIND", " 0.0.0.0 ");
    EXPECT_EQ(proxy_bind_address(), " 0.0.0.0 ");
  }
  {
    // A blank value falls back to loopback, whereas the non-blank one above comes back untrimmed.
    ScopedEnv bind("ZURERA_PROXY_BIND", "  ");
    EXPECT_EQ(proxy_bind_address(), "127.0.0.1");
  }
  // A blank token counts as no token, so the loopback addresses pass and the others are refused.
  ScopedEnv token("ZURERA_PROXY_TOKEN", " ");
  for (const char* ok : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", " 127.0.0.1 "})
    EXPECT_TRUE(check_proxy_bind_exposure(ok).has_value()) << ok;
  // Wildcard and LAN addresses count as exposed, and so does a host name other than localhost. The
  // error has to name the variable that would permit the bind.
  for (const char* open : {"0.0.0.0", "192.168.1.5", "::", "[::]", "lan-host"}) {
    auto r = check_proxy_bind_exposure(open);
    ASSERT_FALSE(r.has_value()) << open;
    EXPECT_NE(r.error().find("ZURERA_PROXY_TOKEN"), std::string::npos);
  }
  ScopedEnv set_token("ZURERA_PROXY_TOKEN", "secret");
  EXPECT_TRUE(check_proxy_bind_exposure("0.0.0.0").has_value());
}

TEST(EnvironmentReaders, SwitchesAndModes) {
  EXPECT_TRUE(registration_mode_known("register"));
  EXPECT_TRUE(registration_mode_known("invite_only"));
  // Registration modes must match exactly, in case and without blanks, unlike the network mode.
  EXPECT_FALSE(registration_mode_known("Register"));
  EXPECT_FALSE(registration_mode_known(" register"));
  for (const char* on : {"1", "true", "TRUE"}) {
    ScopedEnv s("ZURERA_INFERENCE_SIDECAR", on);
    EXPECT_TRUE(inference_sidecar_switch());
  }
  // Only 1 and true, in either case shown, switch it on; yes does not.
  ScopedEnv s("ZURERA_INFERENCE_SIDECAR", "yes");
  EXPECT_FALSE(inference_sidecar_switch());
  ScopedEnv mode("ZURERA_P2P_MODE", std::nullopt);
  EXPECT_EQ(p2p_mode_from_env(), NetworkScope::cluster);
}

TEST(Identity, EnvFillsOnlyWhatIsUnset) {
  // Values are trimmed before they are stored. The peer id from the file wins over the variable,
  // and a blank service name leaves the field unset.
  ScopedEnv peer("ZURERA_PEER_ID", " env-peer ");
  ScopedEnv service("ZURERA_SERVICE_ID", " env-service\t");
  ScopedEnv name("ZURERA_SERVICE_NAME", "  ");
  ClientConfig c;
  c.peer_id = "file-peer";
  apply_identity_env(c);
  EXPECT_EQ(c.peer_id, "file-peer");
  EXPECT_EQ(c.service_id, "env-service");
  EXPECT_FALSE(c.service_name);
}

TEST(Identity, CredentialsNeedBoth) {
  ScopedEnv name("ZURERA_SERVICE_NAME", "svc");
  {
    // A name without a password yields no credentials at all, not a half-filled pair.
    ScopedEnv password("ZURERA_SERVICE_PASSWORD", std::nullopt);
    EXPECT_FALSE(service_credentials_from_env());
  }
  ScopedEnv password("ZURERA_SERVICE_PASSWORD", " pw ");
  auto creds = service_credentials_from_env();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->name, "svc");
  EXPECT_EQ(creds->password, "pw");
}

TEST(Identity, RegistrationResultReplacesTheIdentity) {
  // A local struct with these three members is enough for apply_registration_result, so the test
  // needs no real lobby reply.
  struct Reply {
    platform::json::Uuid peer_id;
    platform::json::Uuid service_id;
    std::string service_name;
  };
  // The ids are parsed from 32 bare hex digits and from a braced form, both in capitals. The
  // config must end up with the lower-case hyphenated text, and the old identity is overwritten,
  // unlike with apply_identity_env.
  Reply reply{*platform::json::Uuid::parse("6F1C2A9E3B4D4C5E8F70112233445566"),
              *platform::json::Uuid::parse("{0A0B0C0D-1E1F-4A2B-9C3D-4E5F60718293}"), "svc"};
  ClientConfig c;
  c.peer_id = "old";
  c.service_name = "old";
  apply_registration_result(c, reply);
  EXPECT_EQ(c.peer_id, "6f1c2a9e-3b4d-4c5e-8f70-112233445566");
  EXPECT_EQ(c.service_id, "0a0b0c0d-1e1f-4a2b-9c3d-4e5f60718293");
  EXPECT_EQ(c.service_name, "svc");
}

// The swarm memberships stay: their tokens come from the swarm, not from the lobby.
TEST(Identity, ResetKeepsServersSettingsAndSwarms) {
  ClientConfig c = registered_with_cluster();
  c.service_name = "n";
  c.cluster = "legacy";
  c.setup_complete = true;
  c.swarms.emplace_back();
  c.swarms.back().swarm_id = "w";
  c.lobby_host = "lobby:1";
  c.llm_servers.push_back(server("a", "ollama", "u"));
  c.hidden_models = {"m"};
  c.allow_unattested_peers = true;
  // Starts from a default config and sets just the fields that must survive. The ids, service
  // name, clusters, legacy cluster and setup flag are therefore expected back at their defaults. A
  // new setting that should outlive a reset belongs in both configs.
  ClientConfig want;
  want.lobby_host = "lobby:1";
  want.llm_servers = c.llm_servers;
  want.hidden_models = {"m"};
  want.allow_unattested_peers = true;
  want.swarms = c.swarms;
  reset_peer_identity(c);
  EXPECT_EQ(c, want);
}

TEST(Identity, RegistrationPendingLines) {
  const std::string second =
      "   Or set ZURERA_SERVICE_NAME + ZURERA_SERVICE_PASSWORD for auto-registration (ZURERA_PEER_ID for "
      "pre-provisioned peers)\n";
  struct Case {
    std::optional<std::string> env;
    const char* port;
  };
  // Blanks and a plus sign are tolerated and do not appear in the printed link. 65536 is one above
  // the highest port, and 12a has a trailing letter, so both fall back to 11345, as an unset
  // variable does.
  const Case cases[] = {{" 12000 ", "12000"},
                        {"+12000", "12000"},
                        {"65536", "11345"},
                        {"12a", "11345"},
                        {std::nullopt, "11345"}};
  for (const Case& k : cases) {
    ScopedEnv port("ZURERA_PROXY_PORT", k.env);
    EXPECT_EQ(registration_pending_text(),
              std::string("⏳ Peer registration pending — open http://127.0.0.1:") + k.port +
                  "/ to complete setup\n" + second);
  }
}

}  // namespace
}  // namespace zurera
