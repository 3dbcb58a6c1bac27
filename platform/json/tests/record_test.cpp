// Declared records: reading (object and array form, aliases, duplicates, missing
// fields, defaults), writing (declared order, omissions, nulls) and key paths.
// The records are shaped like the lobby replies, the configuration and the
// request bodies that use this layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace json = zurera::platform::json;

namespace records {

// ---- lobby replies ----

struct IceServerConfig {
  std::vector<std::string> urls;
  // A missing key and a null both read as no value, and the two can't be told apart afterwards.
  std::optional<std::string> username;
  std::optional<std::string> credential;
  // Lets the tests compare whole records, so a field added later takes part in the comparison by
  // itself.
  bool operator==(const IceServerConfig&) const = default;
};
// The tag parameter tells the overloads of the different records apart, and its template argument
// lets argument-dependent lookup find this function in the namespace of the record.
const json::Record<IceServerConfig>& json_record(json::For<IceServerConfig>) {
  // Built once, at the first call, and kept until the program ends, so the returned reference
  // stays valid. The order of the declarations is also the order of the keys when writing and of
  // the elements in the array form.
  static const auto record = json::Record<IceServerConfig>("IceServerConfig")
                                 .required("urls", &IceServerConfig::urls)
                                 .defaulted("username", &IceServerConfig::username)
                                 .defaulted("credential", &IceServerConfig::credential);
  return record;
}

struct RegisterPeerResponse {
  json::Uuid peer_id;
  json::Uuid service_id;
  std::string service_name;
  // The initialiser serves objects made in code; a reply without this key is refused, as the field
  // is declared as required.
  std::int64_t credit_balance = 0;
  // An empty list stays different from no list: [] gives an optional that holds an empty vector,
  // while null or a missing key gives none.
  std::optional<std::vector<IceServerConfig>> ice_servers;
};
const json::Record<RegisterPeerResponse>& json_record(json::For<RegisterPeerResponse>) {
  // The first required field that is absent is the one reported, so an empty object complains
  // about peer_id.
  static const auto record = json::Record<RegisterPeerResponse>("RegisterPeerResponse")
                                 .required("peer_id", &RegisterPeerResponse::peer_id)
                                 .required("service_id", &RegisterPeerResponse::service_id)
                                 .required("service_name", &RegisterPeerResponse::service_name)
                                 .required("credit_balance", &RegisterPeerResponse::credit_balance)
                                 .defaulted("ice_servers", &RegisterPeerResponse::ice_servers);
  return record;
}

struct ClusterResponse {
  json::Uuid cluster_id;
  // Declared as optional, not defaulted. Both may be missing from an object, but in the array form
  // an optional field needs its place filled, if need be with null.
  std::optional<std::string> name;
  std::optional<std::string> visibility;
  std::optional<std::string> continent;
  std::optional<bool> require_e2ee;
  std::optional<std::uint64_t> required_attestation_flags;
};
// The alias belongs to the field declared right before it. Errors name the main key even when the
// text used the alias.
const json::Record<ClusterResponse>& json_record(json::For<ClusterResponse>) {
  static const auto record =
      json::Record<ClusterResponse>("ClusterResponse")
          .required("cluster_id", &ClusterResponse::cluster_id)
          .alias("room_id")
          .optional("name", &ClusterResponse::name)
          .defaulted("visibility", &ClusterResponse::visibility)
          .defaulted("continent", &ClusterResponse::continent)
          .defaulted("require_e2ee", &ClusterResponse::require_e2ee)
          .defaulted("required_attestation_flags", &ClusterResponse::required_attestation_flags);
  return record;
}

// Rows of this type are read as objects or as arrays, and both forms may occur in one list.
struct TransactionView {
  std::string req_id;
  std::optional<json::Uuid> consumer_peer_id;
  // Signed and 32 bits wide: -1 is accepted and 2147483648 is refused.
  std::optional<std::int32_t> total_tokens;
  std::string status;
  std::optional<json::Timestamp> settled_at;
};
const json::Record<TransactionView>& json_record(json::For<TransactionView>) {
  // The optional fields stand between required ones, so a row in array form has to fill all five
  // places, using null where there is no value.
  static const auto record = json::Record<TransactionView>("TransactionView")
                                 .required("req_id", &TransactionView::req_id)
                                 .optional("consumer_peer_id", &TransactionView::consumer_peer_id)
                                 .optional("total_tokens", &TransactionView::total_tokens)
                                 .required("status", &TransactionView::status)
                                 .optional("settled_at", &TransactionView::settled_at);
  return record;
}

// ---- configuration ----

enum class NetworkScope { cluster, swarm, both };
// Words match exactly, including case. The order of the list is the order in which an error names
// the accepted words.
const json::Words<NetworkScope>& json_words(json::For<NetworkScope>) {
  static const json::Words<NetworkScope> words{
      {NetworkScope::cluster, "cluster"}, {NetworkScope::swarm, "swarm"}, {NetworkScope::both, "both"}};
  return words;
}

struct SwarmMembership {
  std::string swarm_id;
  std::optional<std::string> name;
  std::string p2p_token;
  std::vector<std::string> bootnodes;
  // Three states that writing keeps apart: unset leaves the key out, while true and false are both
  // written.
  std::optional<bool> accepting_jobs;
  std::optional<std::uint64_t> required_attestation_flags;
  bool operator==(const SwarmMembership&) const = default;
};
// The name is defaulted but stands before the required token. In an array it can therefore not be
// skipped, just given as null, whereas the fields after the token may be left off at the end.
const json::Record<SwarmMembership>& json_record(json::For<SwarmMembership>) {
  static const auto record =
      json::Record<SwarmMembership>("SwarmMembership")
          .required("swarm_id", &SwarmMembership::swarm_id)
          .defaulted("name", &SwarmMembership::name)
          .required("p2p_token", &SwarmMembership::p2p_token)
          .defaulted("bootnodes", &SwarmMembership::bootnodes)
          .defaulted("accepting_jobs", &SwarmMembership::accepting_jobs)
          .defaulted("required_attestation_flags", &SwarmMembership::required_attestation_flags);
  return record;
}

// The member initialisers are the defaults: reading an empty object must equal a newly made
// ClientConfig. Changing one of them thus changes what configuration texts without that key mean.
struct ClientConfig {
  std::optional<std::string> peer_id;
  std::optional<std::string> service_name;
  std::vector<SwarmMembership> swarms;
  NetworkScope p2p_mode = NetworkScope::cluster;
  std::optional<std::string> cluster;  // older files only
  std::string lobby_host = "127.0.0.1:8080";
  std::vector<std::string> hidden_models;
  bool auto_approve_inference_connections = true;
  // The width sets the accepted range: 255 reads and 256 is an error, not a value cut down to fit.
  std::optional<std::uint8_t> gpu_thermal_threshold_c;
  bool operator==(const ClientConfig&) const = default;
};
// The calls write_null, alias, read_only and omit_empty act on the field declared just before
// them. A new field must not be put between a field and its modifiers, or it would take them over.
// An empty swarms list is written as [], but an empty hidden_models list is left out because of
// omit_empty.
const json::Record<ClientConfig>& json_record(json::For<ClientConfig>) {
  static const auto record =
      json::Record<ClientConfig>("ClientConfig")
          .defaulted("peer_id", &ClientConfig::peer_id)
          .write_null()
          .defaulted("service_name", &ClientConfig::service_name)
          .defaulted("swarms", &ClientConfig::swarms)
          .defaulted("p2p_mode", &ClientConfig::p2p_mode)
          .defaulted("cluster", &ClientConfig::cluster)
          .alias("room")
          .read_only()
          .defaulted("lobby_host", &ClientConfig::lobby_host)
          .defaulted("hidden_models", &ClientConfig::hidden_models)
          .omit_empty()
          .defaulted("auto_approve_inference_connections", &ClientConfig::auto_approve_inference_connections)
          .defaulted("gpu_thermal_threshold_c", &ClientConfig::gpu_thermal_threshold_c);
  return record;
}

// ---- request bodies ----

struct SettingsUpdateBody {
  std::optional<bool> ollama_tls_insecure;
  // A plain optional could not separate a missing key, which leaves the setting unchanged, from a
  // null, which clears it. A number, including 0, is a new value.
  json::Clearable<std::uint64_t> default_num_ctx;
  std::optional<std::uint8_t> gpu_thermal_threshold_c;
};
// None of the fields is defaulted, so the array form needs all three elements, though an object
// may leave out each of them.
const json::Record<SettingsUpdateBody>& json_record(json::For<SettingsUpdateBody>) {
  static const auto record =
      json::Record<SettingsUpdateBody>("SettingsUpdateBody")
          .optional("ollama_tls_insecure", &SettingsUpdateBody::ollama_tls_insecure)
          .optional("default_num_ctx", &SettingsUpdateBody::default_num_ctx)
          .optional("gpu_thermal_threshold_c", &SettingsUpdateBody::gpu_thermal_threshold_c);
  return record;
}

// A reply view that writes every key, an unset value as null.
struct SettingsView {
  bool ollama_tls_insecure = false;
  std::optional<std::uint64_t> default_num_ctx;
  std::optional<std::string> default_schedule_start;
};
// Here nulls_written holds for the whole record, while write_null in ClientConfig holds for a
// single field.
const json::Record<SettingsView>& json_record(json::For<SettingsView>) {
  static const auto record = json::Record<SettingsView>("SettingsView")
                                 .nulls_written()
                                 .required("ollama_tls_insecure", &SettingsView::ollama_tls_insecure)
                                 .optional("default_num_ctx", &SettingsView::default_num_ctx)
                                 .optional("default_schedule_start", &SettingsView::default_schedule_start);
  return record;
}

}  // namespace records

namespace {

using namespace records;

// The columns expected further down count these 36 characters, so another length would shift them.
constexpr const char* kPeer = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kService = "00000000-0000-0000-0000-00000000002a";

// The tail goes in right after the balance and before the closing brace. It must be empty or start
// with a comma, and no spaces are added, because the expected columns depend on the exact length.
std::string registration(const std::string& tail) {
  return std::string(R"({"peer_id":")") + kPeer + R"(","service_id":")" + kService +
         R"(","service_name":"acme","credit_balance":5)" + tail + "}";
}

// The unnamed namespace keeps this type separate from the one with the same name in the reader
// tests.
struct ErrorCase {
  std::string text;
  std::string error;
};

// The record type has to be given at the call, since it can't be deduced from the cases. A failed
// ASSERT leaves this helper but not the test that called it.
template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    const auto result = json::read<T>(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

// The optional list is tried as absent, null, empty and filled; the first two give the same
// result.
TEST(Record, LobbyReplyReadsWithOptionalListStates) {
  const auto absent = json::read<RegisterPeerResponse>(registration(""));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->peer_id.to_string(), kPeer);
  EXPECT_EQ(absent->credit_balance, 5);
  EXPECT_FALSE(absent->ice_servers);
  EXPECT_FALSE(json::read<RegisterPeerResponse>(registration(R"(,"ice_servers":null)"))->ice_servers);
  const auto empty = json::read<RegisterPeerResponse>(registration(R"(,"ice_servers":[])"));
  // Both levels are tested before the list is used: first that reading succeeded, then that the
  // optional holds a list.
  ASSERT_TRUE(empty && empty->ice_servers);
  EXPECT_TRUE(empty->ice_servers->empty());
  const auto entry = json::read<RegisterPeerResponse>(
      registration(R"(,"ice_servers":[{"urls":["stun:a"],"username":null}])"));
  ASSERT_TRUE(entry) << entry.error();
  // The entry had a null username and no credential, and both must come out as none.
  EXPECT_EQ(entry->ice_servers->at(0), (IceServerConfig{{"stun:a"}, std::nullopt, std::nullopt}));
}

TEST(Record, LobbyReplyRefusals) {
  // A repeated key is refused as soon as it has been read, before its value. The text up to the
  // first balance is 142 bytes long, the comma and the quoted key add 17, which makes column 159,
  // and the 5.0 is not looked at. Values are checked as they are read and missing fields at the
  // closing brace, so a short object with a wrong balance reports the balance and not the absent
  // peer_id. UUID groups are counted from 0, so the last one is group 4.
  expect_errors<RegisterPeerResponse>({
      {registration(R"(,"credit_balance":5.0)"), "duplicate field `credit_balance` at line 1 column 159"},
      {"{}", "missing field `peer_id` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct RegisterPeerResponse with 5 elements at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct RegisterPeerResponse at line 1 column 3"},
      {R"({"peer_id":"67e55044-10b1-426f-9247-bb680e5fe0c"})",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 column 48"},
      {R"({"peer_id":null})", "invalid type: null, expected a formatted UUID string at line 1 column 15"},
      {R"({"credit_balance":5.0})", "invalid type: floating point `5.0`, expected i64 at line 1 column 21"},
      {R"({"credit_balance":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 21"},
      {R"({"credit_balance":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {R"({"credit_balance":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 21"},
      {R"({"ice_servers":[{"urls":"stun:a"}]})",
       "invalid type: string \"stun:a\", expected a sequence at line 1 column 32"},
      {registration("") + "\n,", "trailing characters at line 2 column 1"},
  });
  const auto with_balance = [](const std::string& balance) {
    auto text = registration("");
    // Two characters are replaced, the colon and the 5, and the brace stays. The search works
    // because an empty tail leaves the balance as the last value.
    text.replace(text.find(":5}"), 2, ":" + balance);
    return json::read<RegisterPeerResponse>(text);
  };
  // Both ends of the signed 64-bit range must read without loss; the value one above the upper end
  // is refused.
  EXPECT_EQ(with_balance("9223372036854775807")->credit_balance, INT64_MAX);
  EXPECT_EQ(with_balance("-9223372036854775808")->credit_balance, INT64_MIN);
  EXPECT_FALSE(with_balance("9223372036854775808"));
}

TEST(Record, AliasCountsAsTheSameField) {
  const auto by_alias = json::read<ClusterResponse>(std::string(R"({"room_id":")") + kPeer + R"("})");
  ASSERT_TRUE(by_alias) << by_alias.error();
  EXPECT_EQ(by_alias->cluster_id.to_string(), kPeer);
  EXPECT_FALSE(by_alias->name);
  // The main key and its alias in one object count as a repeated field, in either order of use.
  // The position takes in white space up to the colon: in the second row the key ends at column 60
  // and the space after it makes 61. Keys match by case, so "Cluster_Id" is skipped as undeclared
  // and cluster_id is then missing.
  expect_errors<ClusterResponse>({
      {std::string(R"({"cluster_id":")") + kPeer + R"(","room_id":")" + kPeer + R"("})",
       "duplicate field `cluster_id` at line 1 column 62"},
      {std::string(R"({"room_id":")") + kPeer + R"(", "room_id" :1})",
       "duplicate field `cluster_id` at line 1 column 61"},
      {R"({"name":"x"})", "missing field `cluster_id` at line 1 column 12"},
      {R"({"Cluster_Id":"x"})", "missing field `cluster_id` at line 1 column 18"},
      {std::string(R"({"room_id":")") + kPeer + R"(","required_attestation_flags":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 81"},
  });
}

TEST(Record, DuplicatesAreRefusedAlsoAfterANull) {
  // The null leaves the name empty, so whether a key was seen can't be judged from the value of
  // the field.
  const auto result =
      json::read<ClusterResponse>(std::string(R"({"room_id":")") + kPeer + R"(","name":null,"name":"x"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "duplicate field `name` at line 1 column 68");
  // ...and even when both values are equal.
  EXPECT_FALSE(json::read<SettingsUpdateBody>(R"({"ollama_tls_insecure":true,"ollama_tls_insecure":true})"));
}

TEST(Record, ArrayFormFillsFieldsInDeclarationOrder) {
  // ClusterResponse: cluster_id and name must be given, the rest may be left off.
  const auto two = json::read<ClusterResponse>(std::string(R"([")") + kPeer + R"(",null])");
  ASSERT_TRUE(two) << two.error();
  EXPECT_FALSE(two->name);
  // Six elements for six fields, in declaration order; the null is for continent and the 7 for the
  // attestation flags.
  const auto all =
      json::read<ClusterResponse>(std::string(R"([")") + kPeer + R"(","n","public",null,true,7])");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->visibility, "public");
  EXPECT_EQ(all->required_attestation_flags, 7u);
  // Surplus elements are refused, while undeclared keys of an object are skipped. In the first row
  // the identifier ends at column 39 with its quote, and the closing bracket is found at 40.
  expect_errors<ClusterResponse>({
      {std::string(R"([")") + kPeer + R"("])",
       "invalid length 1, expected struct ClusterResponse with 6 elements at line 1 column 40"},
      {std::string(R"([")") + kPeer + R"(","n","public",null,true,7,8])",
       "trailing characters at line 1 column 66"},
      {std::string(R"([")") + kPeer + R"(","n","public",null,true,7,])",
       "trailing comma at line 1 column 66"},
      {R"([5])", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 2"},
  });
  // Only defaulted fields may be left off; the count names the first that may not
  // (p2p_token, after the defaulted name).
  const auto swarm = json::read<SwarmMembership>(R"(["s"])");
  EXPECT_EQ(swarm.error(),
            "invalid length 2, expected struct SwarmMembership with 6 elements at line 1 column 5");
  // The three fields behind the token are left off and take their defaults, so the list of boot
  // nodes is empty.
  const auto short_swarm = json::read<SwarmMembership>(R"(["s",null,"t"])");
  ASSERT_TRUE(short_swarm) << short_swarm.error();
  EXPECT_EQ(short_swarm->p2p_token, "t");
  EXPECT_TRUE(short_swarm->bootnodes.empty());
}

TEST(Record, DefaultsComeFromTheTypesOwnInitialisers) {
  const auto config = json::read<ClientConfig>("{}");
  ASSERT_TRUE(config) << config.error();
  // Compares every member, including those without an expectation of their own below.
  EXPECT_EQ(*config, ClientConfig{});
  EXPECT_EQ(config->lobby_host, "127.0.0.1:8080");
  EXPECT_TRUE(config->auto_approve_inference_connections);
  // Shows the writing rules side by side: peer_id is written as null, the unset service_name is
  // left out, the empty swarms list stays, and the empty hidden_models list goes.
  EXPECT_EQ(json::write(*config),
            R"({"peer_id":null,"swarms":[],"p2p_mode":"cluster","lobby_host":"127.0.0.1:8080",)"
            R"("auto_approve_inference_connections":true})");
  // A defaulted bool still refuses null; a defaulted optional takes it as none.
  EXPECT_EQ(json::read<ClientConfig>(R"({"auto_approve_inference_connections":null})").error(),
            "invalid type: null, expected a boolean at line 1 column 42");
  EXPECT_TRUE(json::read<ClientConfig>(R"({"gpu_thermal_threshold_c":null})"));
  EXPECT_EQ(json::read<ClientConfig>(R"({"gpu_thermal_threshold_c":256})").error(),
            "invalid value: integer `256`, expected u8 at line 1 column 30");
  EXPECT_EQ(json::read<ClientConfig>(R"({"gpu_thermal_threshold_c":255})")->gpu_thermal_threshold_c, 255);
}

TEST(Record, WritingFollowsDeclarationOrderAndOmissions) {
  ClientConfig config;
  // A line break and quotes, to show that strings are escaped when written.
  config.service_name = "acme\n\"x\"";
  config.cluster = "legacy";  // read only: never written
  config.hidden_models = {"m"};
  config.p2p_mode = NetworkScope::both;
  // The values follow the member order of SwarmMembership. The false for accepting_jobs must be
  // written, unlike the two unset optionals around it.
  config.swarms.push_back(SwarmMembership{"s", std::nullopt, "t", {}, false, std::nullopt});
  EXPECT_EQ(json::write(config),
            R"({"peer_id":null,"service_name":"acme\n\"x\"","swarms":[{"swarm_id":"s","p2p_token":"t",)"
            R"("bootnodes":[],"accepting_jobs":false}],"p2p_mode":"both","lobby_host":"127.0.0.1:8080",)"
            R"("hidden_models":["m"],"auto_approve_inference_connections":true})");
  // Read back: the same record, apart from the read-only field.
  auto back = json::read<ClientConfig>(json::write(config));
  ASSERT_TRUE(back) << back.error();
  // The read-only field was not written, so the record read back can't have it; without this reset
  // the comparison would fail.
  config.cluster.reset();
  EXPECT_EQ(*back, config);
  // The legacy key and its alias are still read.
  EXPECT_EQ(json::read<ClientConfig>(R"({"room":"c"})")->cluster, "c");
}

TEST(Record, IndentedLayoutForTheConfigurationFile) {
  ClientConfig config;
  config.swarms.push_back(SwarmMembership{"s", std::nullopt, "t", {"/ip4/1.2.3.4"}, std::nullopt, 3});
  // Two spaces for each level and one space after the colon. Omitted fields leave no empty line
  // behind, and no line break follows the last brace.
  EXPECT_EQ(json::write(config, json::Layout::indented),
            "{\n"
            "  \"peer_id\": null,\n"
            "  \"swarms\": [\n"
            "    {\n"
            "      \"swarm_id\": \"s\",\n"
            "      \"p2p_token\": \"t\",\n"
            "      \"bootnodes\": [\n"
            "        \"/ip4/1.2.3.4\"\n"
            "      ],\n"
            "      \"required_attestation_flags\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"p2p_mode\": \"cluster\",\n"
            "  \"lobby_host\": \"127.0.0.1:8080\",\n"
            "  \"auto_approve_inference_connections\": true\n"
            "}");
}

TEST(Record, WordsAcceptExactWordsAndTheObjectForm) {
  EXPECT_EQ(json::read<ClientConfig>(R"({"p2p_mode":"swarm"})")->p2p_mode, NetworkScope::swarm);
  // The object form has the word as its key and null as its value.
  EXPECT_EQ(json::read<ClientConfig>(R"({"p2p_mode":{"both":null}})")->p2p_mode, NetworkScope::both);
  // Case counts, and the error for an unknown word stands at its closing quote, column 19. The
  // object form must hold exactly one key with a null: a 1 is refused as a value, and a second key
  // is refused at column 25, the end of the first null.
  expect_errors<ClientConfig>({
      {R"({"p2p_mode":"Swarm"})",
       "unknown variant `Swarm`, expected one of `cluster`, `swarm`, `both` at line 1 column 19"},
      {R"({"p2p_mode":null})", "expected value at line 1 column 13"},
      {R"({"p2p_mode":{"swarm":1}})", "invalid type: integer `1`, expected unit at line 1 column 22"},
      {R"({"p2p_mode":{"swarm":null,"both":null}})", "expected value at line 1 column 25"},
  });
}

TEST(Record, ClearableSettings) {
  const auto clear = json::read<SettingsUpdateBody>(R"({"default_num_ctx":null})");
  ASSERT_TRUE(clear) << clear.error();
  EXPECT_TRUE(clear->default_num_ctx.is_clear());
  EXPECT_FALSE(clear->ollama_tls_insecure);
  // A missing key leaves the setting unchanged, which is a different state from the clear that a
  // null gives.
  EXPECT_TRUE(json::read<SettingsUpdateBody>("{}")->default_num_ctx.unchanged());
  // Zero is an ordinary value and must not be taken for clear.
  EXPECT_EQ(json::read<SettingsUpdateBody>(R"({"default_num_ctx":0})")->default_num_ctx,
            json::Clearable<std::uint64_t>::of(0));
  // The array form must fill every position; null is clear there too.
  const auto nulls = json::read<SettingsUpdateBody>("[null,null,null]");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_TRUE(nulls->default_num_ctx.is_clear());
  // Null is accepted for single fields but not in place of the whole body, even though no field is
  // required.
  expect_errors<SettingsUpdateBody>({
      {"[null,null]",
       "invalid length 2, expected struct SettingsUpdateBody with 3 elements at line 1 column 11"},
      {R"({"default_num_ctx":4096.0})",
       "invalid type: floating point `4096.0`, expected u64 at line 1 column 25"},
      {R"({"default_num_ctx":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"gpu_thermal_threshold_c":300})", "invalid value: integer `300`, expected u8 at line 1 column 30"},
      {R"({"ollama_tls_insecure":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 29"},
      {"null", "invalid type: null, expected struct SettingsUpdateBody at line 1 column 4"},
  });
}

TEST(Record, ViewsCanWriteEveryKeyWithNulls) {
  // Unset optionals appear as null, so a client finds the same keys in every reply.
  EXPECT_EQ(json::write(SettingsView{}),
            R"({"ollama_tls_insecure":false,"default_num_ctx":null,"default_schedule_start":null})");
  EXPECT_EQ(json::write(SettingsView{true, 4096, "09:00"}),
            R"({"ollama_tls_insecure":true,"default_num_ctx":4096,"default_schedule_start":"09:00"})");
}

TEST(Record, ListRepliesFailAsAWhole) {
  // The first row is an object with two optional keys missing and one undeclared key; the second
  // gives the same record type as an array.
  const auto ok = json::read<std::vector<TransactionView>>(
      R"([{"req_id":"a","status":"settled","settled_at":"2024-03-01T01:30:00+02:00","extra":{"x":[1]}},)"
      R"(["b",null,-1,"pending",null]])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  // The offset is taken off when formatting in UTC: 01:30 at +02:00 on 1 March is 23:30 on the day
  // before, which is 29 February in the leap year 2024.
  EXPECT_EQ(json::format_rfc3339(*ok->at(0).settled_at), "2024-02-29T23:30:00Z");
  EXPECT_EQ(ok->at(1).total_tokens, -1);
  // One bad row refuses the whole list, even after good rows. In the first case the second object
  // lacks its status, and the error stands at that object's closing brace, column 43.
  expect_errors<std::vector<TransactionView>>({
      {R"([{"req_id":"a","status":"s"},{"req_id":"b"}])", "missing field `status` at line 1 column 43"},
      {R"([{"req_id":"a","status":"s","consumer_peer_id":""}])",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0 at line 1 column "
       "49"},
      {R"([{"req_id":"a","status":"s","total_tokens":2147483648}])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 53"},
      {R"([{"req_id":"a","status":"s","settled_at":"2024-13-01T00:00:00Z"}])",
       "input is out of range at line 1 column 63"},
      {R"({"req_id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
  });
}

TEST(Record, ErrorsNameTheKeyPath) {
  const auto nested = json::read_detailed<ClientConfig>(R"({"swarms":[{"swarm_id":"s","p2p_token":5}]})");
  ASSERT_FALSE(nested);
  // The path is built from keys and list indexes on the way down to the value that was refused.
  EXPECT_EQ(nested.error().path_text(), "swarms[0].p2p_token");
  EXPECT_EQ(nested.error().kind, json::ErrorKind::data);
  EXPECT_EQ(nested.error().text(), "invalid type: integer `5`, expected a string at line 1 column 40");
  // Record-level refusals belong to the record, not to a key.
  const auto missing = json::read_detailed<ClientConfig>(R"({"swarms":[{"swarm_id":"s"}]})");
  // The path ends at the list element, because the missing key has no value that could be pointed
  // to.
  EXPECT_EQ(missing.error().path_text(), "swarms[0]");
  EXPECT_EQ(missing.error().message, "missing field `p2p_token`");
  // A syntax error inside an undeclared key's value names that key.
  const auto skipped = json::read_detailed<ClientConfig>(R"({"extra":{"deep":[1,2,tru]}})");
  // The path stops at the undeclared key and doesn't go on to "deep" or an index, since the value
  // is skipped as one piece.
  EXPECT_EQ(skipped.error().path_text(), "extra");
  EXPECT_EQ(skipped.error().kind, json::ErrorKind::syntax);
  const auto top = json::read_detailed<ClientConfig>(R"({"peer_id":"a","peer_id":"b"})");
  // The repeated key belongs to the outermost record, and its path is empty.
  EXPECT_EQ(top.error().path_text(), "");
}

TEST(Record, UndeclaredKeysAreSkippedWhatever) {
  // "Peer_Id" differs in case from the declared key, so it is skipped and can't count as a
  // duplicate of peer_id. Skipped values are still checked for syntax, so they have to be well
  // formed.
  const auto config = json::read<ClientConfig>(
      R"({"Peer_Id":"x","extra":{"deep":[1,2,{"x":null}],"s":"\u00e9\n"},"peer_id":"p","n":-1.5e3})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->peer_id, "p");
}

}  // namespace
