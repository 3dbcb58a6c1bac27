/*
 * Pins down the JSON form of the client configuration and its nested records: which documents are
 * accepted, the exact error text for the rest, and the exact bytes written. Reading is strict
 * about types, ranges, duplicates and required fields but skips unknown keys, and it also takes
 * older key names and array forms. Writing uses only the current keys and leaves out absent
 * optional values. The tests work on strings in memory and share no state; the last one covers
 * small helpers on the record itself.
 */
#include "config/client_config_json.hpp"

#include <gtest/gtest.h>

#include "peer/tests/support/config_builders.hpp"
#include "platform/json/json.hpp"

namespace zurera {
namespace {

namespace json = platform::json;

// Pairs an input with its complete error text, position included. Columns count from 1 and usually
// point at the last character consumed: in {"room": "a", "cluster": "b"} the second key ends at
// column 23, which is where the duplicate is reported. A missing field is reported at the closing
// brace of its record, and an empty document at column 0.
struct Rejection {
  const char* document;
  // Names the field by its current key even when the document used an older one: "rooms" after
  // "clusters" is reported as a duplicate of `clusters`.
  const char* error;
};

// Every document fails as a whole, with the reader's exact text.
const Rejection kRejections[] = {
    // duplicates, also through an alias
    {R"({"setup_complete": true, "setup_complete": false})",
     "duplicate field `setup_complete` at line 1 column 41"},
    {R"({"clusters": [], "rooms": []})", "duplicate field `clusters` at line 1 column 24"},
    {R"({"room": "a", "cluster": "b"})", "duplicate field `cluster` at line 1 column 23"},
    {R"({"clusters": [{"cluster_id": "c", "room_id": "d"}]})",
     "duplicate field `cluster_id` at line 1 column 43"},
    {R"({"swarms": [{"swarm_id": "s", "p2p_token": "t", "p2p_token": "u"}]})",
     "duplicate field `p2p_token` at line 1 column 59"},
    {R"({"llm_servers": [{"id": "a", "kind": "k", "url": "u", "models": [{"id": "m", "id": "n"}]}]})",
     "duplicate field `id` at line 1 column 81"},
    // missing required fields, reported in declaration order
    {R"({"swarms": [{"name": "x"}]})", "missing field `swarm_id` at line 1 column 25"},
    {R"({"swarms": [{"swarm_id": "s"}]})", "missing field `p2p_token` at line 1 column 29"},
    {R"({"clusters": [{"name": "x"}]})", "missing field `cluster_id` at line 1 column 27"},
    {R"({"llm_servers": [{"id": "a", "url": "u"}]})", "missing field `kind` at line 1 column 40"},
    {R"({"llm_servers": [{"kind": "k"}]})", "missing field `id` at line 1 column 30"},
    {R"({"llm_servers": [{"id": "a", "kind": "k", "url": "u", "models": [{"name": "m"}]}]})",
     "missing field `id` at line 1 column 78"},
    // wrong types and ranges
    {R"({"p2p_mode": "Swarm"})",
     "unknown variant `Swarm`, expected one of `cluster`, `swarm`, `both` at line 1 column 20"},
    {R"({"p2p_mode": null})", "expected value at line 1 column 14"},
    {R"({"setup_complete": "true"})",
     "invalid type: string \"true\", expected a boolean at line 1 column 25"},
    {R"({"auto_approve_inference_connections": null})",
     "invalid type: null, expected a boolean at line 1 column 43"},
    {R"({"lobby_host": null})", "invalid type: null, expected a string at line 1 column 19"},
    {R"({"gpu_thermal_threshold_c": 256})", "invalid value: integer `256`, expected u8 at line 1 column 31"},
    {R"({"gpu_thermal_cooldown_c": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 29"},
    {R"({"default_num_ctx": 4096.0})",
     "invalid type: floating point `4096.0`, expected u64 at line 1 column 26"},
    {R"({"default_num_predict": 1e3})",
     "invalid type: floating point `1000.0`, expected u64 at line 1 column 27"},
    {R"({"hidden_models": [1]})", "invalid type: integer `1`, expected a string at line 1 column 20"},
    {R"({"swarms": [{"swarm_id": "s", "p2p_token": "t", "bootnodes": null}]})",
     "invalid type: null, expected a sequence at line 1 column 65"},
    {R"({"swarms": [{"swarm_id": "s", "p2p_token": "t", "required_attestation_flags": 3.0}]})",
     "invalid type: floating point `3.0`, expected u64 at line 1 column 81"},
    {R"({"llm_servers": [{"id": "a", "kind": "k", "url": "u", "attached": null}]})",
     "invalid type: null, expected a boolean at line 1 column 70"},
    {R"({"llm_servers": [{"id": "a", "kind": "k", "url": "u", "order": 4294967296}]})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 73"},
    {R"({"llm_servers": [{"id": "a", "kind": "k", "url": "u", "models": [{"id": "m", "maxInputTokens": 8192.5}]}]})",
     "invalid type: floating point `8192.5`, expected u64 at line 1 column 101"},
    // array forms
    {R"({"swarms": [["s", null]]})",
     "invalid length 2, expected struct SwarmMembership with 12 elements at line 1 column 23"},
    {R"({"llm_servers": [["a", "k"]]})",
     "invalid length 2, expected struct LlmServerEntry with 10 elements at line 1 column 27"},
    {R"({"llm_servers": [{"id": "a", "kind": "k", "url": "u", "models": [["m", null, null, null, null, null, null, null]]}]})",
     "trailing characters at line 1 column 108"},
    // not one object
    {R"({} x)", "trailing characters at line 1 column 4"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {R"("text")", "invalid type: string \"text\", expected struct ClientConfig at line 1 column 6"},
    {"", "EOF while parsing a value at line 1 column 0"},
};

TEST(ClientConfigJson, StrictRejectionsWithExactTexts) {
  for (const Rejection& c : kRejections) {
    auto result = read_client_config(c.document);
    // Has to be fatal, because error() may only be read when there is no value. The first document
    // wrongly accepted therefore ends the whole test.
    ASSERT_FALSE(result.has_value()) << c.document;
    EXPECT_EQ(result.error(), c.error) << c.document;
  }
}

TEST(ClientConfigJson, AcceptedForms) {
  // ASSERT macros need a function returning void, so this lambda uses EXPECT and falls back to a
  // default record. The message, with its call to error(), is evaluated only when the check fails.
  auto read = [](const char* text) {
    auto result = read_client_config(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error();
    return result.value_or(ClientConfig{});
  };
  EXPECT_EQ(read(" {} \n"), ClientConfig{});
  // An enum value may also be given as an object with one key, the variant name, and null as its
  // content.
  EXPECT_EQ(read(R"({"p2p_mode": {"swarm": null}})").p2p_mode, NetworkScope::swarm);
  EXPECT_EQ(read(R"({"rooms": [{"room_id": "r"}]})").clusters, std::vector{test::cluster("r")});
  // An empty string is a present value, distinct from an absent field.
  EXPECT_EQ(read(R"({"room": ""})").cluster, "");
  // Unknown keys are skipped with everything nested in them, and the known key after them is still
  // read.
  ClientConfig unknown = read(R"({"future": {"a": [1, {"b": null}]}, "more": [[]], "peer_id": "p"})");
  EXPECT_EQ(unknown.peer_id, "p");
  // Null means absent for optional fields such as these two. The table above shows that plain
  // booleans and strings such as lobby_host refuse it.
  ClientConfig nulls = read(R"({"proxy_token": null, "peer_id": null, "gpu_thermal_threshold_c": 255})");
  EXPECT_FALSE(nulls.proxy_token);
  EXPECT_EQ(nulls.gpu_thermal_threshold_c, 255);
  // The largest 64-bit value has to survive exactly; a detour through a double would round it up
  // to 18446744073709551616.
  EXPECT_EQ(
      read(
          R"({"swarms": [{"swarm_id": "s", "p2p_token": "t", "required_attestation_flags": 18446744073709551615}]})")
          .swarms.at(0)
          .required_attestation_flags,
      UINT64_MAX);

  // The positional forms.
  ClientConfig positional = read(R"([null, null, null, [], [["s", null, "t"]], "both"])");
  // Array elements are matched to fields by position, and fields past the end of the array keep
  // their defaults, as the check on auto_approve_inference_connections shows. The swarm needs at
  // least three elements because its third is the required token, which is why two are rejected in
  // the table above.
  EXPECT_EQ(positional.p2p_mode, NetworkScope::both);
  EXPECT_EQ(positional.swarms, std::vector{test::swarm("s", "t")});
  EXPECT_TRUE(positional.auto_approve_inference_connections);
  // Nine of the ten server elements are given. The missing advertise_to_cluster comes out as true,
  // and the inner array fills id, name and url of the model in that order.
  ClientConfig models = read(
      R"({"llm_servers": [["a", "custom", "u", null, true, 0, "manual", null, [["m", null, "/chat"]]]]})");
  const LlmServerEntry& server = models.llm_servers.at(0);
  EXPECT_TRUE(server.attached);
  EXPECT_TRUE(server.advertise_to_cluster);
  ASSERT_EQ(server.models.size(), 1u);
  EXPECT_EQ(server.models[0].id, "m");
  EXPECT_FALSE(server.models[0].name);
  EXPECT_EQ(server.models[0].url, "/chat");
}

TEST(ClientConfigJson, LegacyFieldsAreReadButNeverWritten) {
  auto config = read_client_config(R"({"llm_backend": "vllm", "llm_url": "http://v", "room": "europe"})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->llm_backend, "vllm");
  EXPECT_EQ(config->cluster, "europe");
  std::string written = write_client_config(*config);
  // The quotes and colon around cluster and room matter: a bare search for cluster would also hit
  // the "clusters" key, which is written. The last two keys are absent because their fields were
  // not set.
  for (const char* key :
       {"llm_backend", "llm_url", "\"cluster\":", "\"room\":", "hidden_models", "proxy_token"})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
  auto back = read_client_config(written);
  ASSERT_TRUE(back.has_value());
  // Only legacy fields were set, and none of them was written, so what comes back is the plain
  // default record.
  EXPECT_EQ(*back, ClientConfig{});
}

TEST(ClientConfigJson, NestedRecordsWriteCompactlyWithoutNulls) {
  // Null optionals and unknown keys both disappear when the record is written again.
  auto model = json::read<CustomModelEntry>(
      R"({"id": "m", "name": null, "toolCalling": null, "extra": {"a": [1, 2]}})");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(json::write(*model), R"({"id":"m"})");
  // Initialised by position, so the values follow the declaration order of the fields. Spaces, an
  // empty string and false are real values and must all be written.
  CustomModelEntry full{" m ", "", "/x", true, false, 1, UINT64_MAX};
  EXPECT_EQ(
      json::write(full),
      R"({"id":" m ","name":"","url":"/x","toolCalling":true,"vision":false,"maxInputTokens":1,"maxOutputTokens":18446744073709551615})");

  // Here api_type is just an unknown key, because the field is spelled apiType, so its value is
  // dropped. The output below also shows that non-optional fields are written with their defaults
  // even when the input left them out.
  auto server = json::read<LlmServerEntry>(
      R"({"id": "a", "kind": "ollama", "url": "u", "api_type": "x", "label": null})");
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE(server->apiType);
  EXPECT_EQ(
      json::write(*server),
      R"({"id":"a","kind":"ollama","url":"u","attached":false,"order":0,"source":"manual","models":[],"advertise_to_cluster":true})");

  // An absent optional is omitted, but the empty bootnodes list is still written as [].
  auto swarm = json::read<SwarmMembership>(R"({"swarm_id": "s", "p2p_token": "t", "accepting_jobs": null})");
  ASSERT_TRUE(swarm.has_value());
  EXPECT_EQ(json::write(*swarm), R"({"swarm_id":"s","p2p_token":"t","bootnodes":[]})");

  ClusterMembership cluster = test::cluster("c");
  // Empty secrets are present values and must be written, unlike absent ones.
  cluster.room_secret = "";
  cluster.cluster_password = "";
  EXPECT_EQ(json::write(cluster), R"({"cluster_id":"c","room_secret":"","cluster_password":""})");
}

TEST(ClientConfigJson, LegacyIdentityRecord) {
  // The id may be empty but not absent, and unknown keys are skipped. The cases below show that
  // null and numbers are refused as well.
  auto ok = read_legacy_peer_config(R"({"peer_id": "p", "service_id": "", "extra": [1]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->service_id, "");
  const Rejection bad[] = {
      {R"({"peer_id": "p"})", "missing field `service_id` at line 1 column 16"},
      {R"({"peer_id": "p", "service_id": null})",
       "invalid type: null, expected a string at line 1 column 35"},
      {R"({"peer_id": 1, "service_id": "s"})",
       "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"peer_id": "p", "service_id": "s", "peer_id": "q"})",
       "duplicate field `peer_id` at line 1 column 45"},
  };
  for (const Rejection& c : bad) {
    auto result = read_legacy_peer_config(c.document);
    ASSERT_FALSE(result.has_value()) << c.document;
    EXPECT_EQ(result.error(), c.error) << c.document;
  }
}

TEST(ClientConfigRecord, Helpers) {
  // This helper is more lenient than the JSON reader, which rejects "Swarm" outright: it trims
  // whitespace, ignores case and turns anything unknown, including an empty string, into cluster.
  EXPECT_EQ(parse_p2p_mode(" Swarm "), NetworkScope::swarm);
  EXPECT_EQ(parse_p2p_mode("BOTH\t"), NetworkScope::both);
  EXPECT_EQ(parse_p2p_mode("cluster"), NetworkScope::cluster);
  EXPECT_EQ(parse_p2p_mode("mesh"), NetworkScope::cluster);
  EXPECT_EQ(parse_p2p_mode(""), NetworkScope::cluster);

  ClientConfig c;
  EXPECT_FALSE(has_attached_llm_server(c));
  c.llm_servers = {test::server("a", "ollama", "u"), test::server("b", "vllm", "v")};
  // Having servers in the list is not enough; one of them must be attached. Marking the second one
  // next shows that the search goes past the first entry.
  EXPECT_FALSE(has_attached_llm_server(c));
  c.llm_servers[1].attached = true;
  EXPECT_TRUE(has_attached_llm_server(c));

  // Hyphen and underscore are interchangeable and case is ignored.
  for (const char* yes : {"devavizid-urod", "devavizid_urod", "DevAvizid-URod", "DEVAVIZID_UROD"})
    EXPECT_TRUE(is_devavizid_urod_kind(yes)) << yes;
  // No trimming takes place here, in contrast to parse_p2p_mode, and the separator cannot be a
  // space or left out.
  for (const char* no : {" devavizid-urod", "devavizid-urod ", "devavizid urod", "devavizidurod", ""})
    EXPECT_FALSE(is_devavizid_urod_kind(no)) << no;
}

}  // namespace
}  // namespace zurera
