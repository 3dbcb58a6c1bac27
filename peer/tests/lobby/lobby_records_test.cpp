/*
 * Pins down which JSON bodies the lobby record readers accept and what values they give. Most
 * tests pass a table of bodies to check_cases, which only asks whether a body reads, and then
 * decode a few bodies again to look at the fields. Small builders supply the fixed part of a
 * record so that a row shows just the member under test. The environment tests also capture
 * stderr, because ice_servers_from_env reports a bad value there and returns an empty list instead
 * of an error. No server or runtime is involved.
 */
#include "lobby/lobby_records.hpp"

#include <gtest/gtest.h>

#include "config/cluster_response.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/json/json.hpp"
#include "tx_db/transaction_view.hpp"

namespace zurera {
namespace {

namespace json = platform::json;
using json::Uuid;

// Written in lower case with hyphens, the form to_string gives back, so it can be compared as
// text.
constexpr const char* kRecordId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// credit is inserted as raw JSON, not as a number, so a row can pass 5.0, null or a quoted "5".
// tail follows it directly and must bring its own leading comma.
std::string registration(std::string_view credit, std::string_view tail = "") {
  return std::string(R"({"peer_id":")") + kRecordId + R"(","service_id":")" + kRecordId +
         R"(","service_name":"acme","credit_balance":)" + std::string(credit) + std::string(tail) + "}";
}

// name only labels a failure; reads says whether the body must be accepted.
struct Case {
  const char* name;
  std::string body;
  bool reads;
};

// Takes plain functions and lambdas alike, as long as the result offers has_value() and error().
// EXPECT lets the remaining rows run after a mismatch, and the error text is added only when there
// is no value.
template <class Reader>
void check_cases(Reader reader, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto value = reader(c.body);
    EXPECT_EQ(value.has_value(), c.reads)
        << c.name << ": " << c.body << (value ? std::string() : "\n  error: " + value.error());
  }
}

TEST(LobbyRecords, RegistrationReplyIntegersAndIceServers) {
  // The balance is a signed 64-bit integer and must be written as one: 9223372036854775807 reads,
  // one more does not, and 5.0 or 5e0 fail although their value is whole. White space may surround
  // the object, but nothing else may follow it. A declared key may appear once, and key names are
  // case-sensitive, so "Peer_id" counts as unknown and leaves peer_id missing. A record may also
  // come as an array of its fields in order, where the fifth, ice_servers, can be left off: four
  // items read, three or six do not.
  check_cases(
      read_register_peer_response,
      {{"plain", registration("5"), true},
       {"negative balance", registration("-42"), true},
       {"2^63 - 1", registration("9223372036854775807"), true},
       {"-2^63", registration("-9223372036854775808"), true},
       {"2^63", registration("9223372036854775808"), false},
       {"whole value with .0", registration("5.0"), false},
       {"exponent", registration("5e0"), false},
       {"number in a string", registration("\"5\""), false},
       {"null balance", registration("null"), false},
       {"line feed after the body", registration("1") + "\n", true},
       {"white space around", " \t\r\n" + registration("1") + " \n", true},
       {"second object after", registration("1") + "{}", false},
       {"comma after", registration("1") + ",", false},
       {"service_name missing",
        std::string(R"({"peer_id":")") + kRecordId + R"(","service_id":")" + kRecordId +
            R"(","credit_balance":1})",
        false},
       {"peer_id twice", registration("1", std::string(R"(,"peer_id":")") + kRecordId + "\""), false},
       {"Peer_id differs in case: skipped",
        std::string(R"({"Peer_id":")") + kRecordId + R"(","service_id":")" + kRecordId +
            R"(","service_name":"a","credit_balance":1})",
        false},
       {"ice server urls a lone string", registration("1", R"(,"ice_servers":[{"urls":"stun:x"}])"), false},
       {"ice_servers an object", registration("1", R"(,"ice_servers":{})"), false},
       {"array form without ice_servers",
        std::string("[\"") + kRecordId + "\",\"" + kRecordId + "\",\"a\",1]", true},
       {"array form too short", std::string("[\"") + kRecordId + "\",\"" + kRecordId + "\",\"a\"]", false},
       {"array form too long", std::string("[\"") + kRecordId + "\",\"" + kRecordId + "\",\"a\",1,null,2]",
        false},
       {"a string", "\"x\"", false}});

  // A missing list and a null list both give nullopt, while [] gives an empty vector, so "not
  // sent" and "sent but empty" stay distinct.
  EXPECT_EQ(read_register_peer_response(registration("1")).value().ice_servers, std::nullopt);
  EXPECT_EQ(read_register_peer_response(registration("1", R"(,"ice_servers":null)")).value().ice_servers,
            std::nullopt);
  EXPECT_EQ(read_register_peer_response(registration("1", R"(,"ice_servers":[])")).value().ice_servers,
            std::vector<IceServerConfig>());
  // The nested unknown key "x" is skipped whole, and an entry with no username or credential
  // leaves both unset.
  auto full = read_register_peer_response(registration(
      "-3",
      R"(,"ice_servers":[{"urls":["turn:t:3478"],"username":"u","credential":"c","x":{"y":[1]}},{"urls":[]}])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->credit_balance, -3);
  EXPECT_EQ(full->service_name, "acme");
  ASSERT_EQ(full->ice_servers->size(), 2u);
  EXPECT_EQ((*full->ice_servers)[0], (IceServerConfig{{"turn:t:3478"}, "u", "c"}));
  EXPECT_EQ((*full->ice_servers)[1], (IceServerConfig{{}, std::nullopt, std::nullopt}));
}

TEST(LobbyRecords, UuidForms) {
  const Uuid id = Uuid::parse(kRecordId).value();
  // Upper case, no hyphens, braces and a lower-case urn:uuid: prefix all give the same id, and
  // to_string returns one canonical form whichever was sent.
  for (std::string form : {std::string(kRecordId), std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                           std::string("67e5504410b1426f9247bb680e5fe0c8"),
                           std::string("{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
                           std::string("urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8")}) {
    auto reply = read_service_credits_response(R"({"service_id":")" + form + R"(","balance":7})");
    ASSERT_TRUE(reply) << form << ": " << reply.error();
    EXPECT_EQ(reply->service_id, id);
    EXPECT_EQ(reply->service_id.to_string(), kRecordId);
  }
  // The second form still has 36 characters, so hyphen positions are checked and not just the
  // length. Hex digits may be upper case, but the urn:uuid: prefix may not.
  for (std::string form : {std::string("67e55044-10b1-426f-9247-bb680e5fe0c8a"),  // 37 characters
                           std::string("67e5504-410b1-426f-9247-bb680e5fe0c8"),   // hyphen moved
                           std::string("URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"), std::string("")}) {
    EXPECT_FALSE(read_service_credits_response(R"({"service_id":")" + form + R"(","balance":7})")) << form;
  }
}

TEST(LobbyRecords, ConfigIceBootnodesPresence) {
  // The mode is free text: "open" reads like any other string, so a caller has to handle modes it
  // does not know. Null is not a string and fails, as does a missing or repeated key.
  check_cases(
      read_lobby_config_response,
      {{"mode and extra nested key", R"({"peer_registration":"invite_only","x":{"a":[1,{"b":null}]}})", true},
       {"any text", R"({"peer_registration":"open"})", true},
       {"key twice", R"({"peer_registration":"a","peer_registration":"b"})", false},
       {"empty object", "{}", false},
       {"null", R"({"peer_registration":null})", false}});
  EXPECT_EQ(
      read_lobby_config_response(R"({"peer_registration":"invitation","other":1})").value().peer_registration,
      "invitation");

  // Here the list is the whole point of the reply, so null is refused, unlike in a registration
  // reply, where it means no list. An entry in array form may stop after its username.
  check_cases(read_ice_servers_response,
              {{"empty list", R"({"ice_servers":[]})", true},
               {"urls only", R"({"ice_servers":[{"urls":["stun:s"]}]})", true},
               {"null list", R"({"ice_servers":null})", false},
               {"urls a string", R"({"ice_servers":[{"urls":"stun:s"}]})", false},
               {"urls null", R"({"ice_servers":[{"urls":null}]})", false},
               {"array form of an entry", R"({"ice_servers":[[["stun:s"],"u"]]})", true}});
  // A null username is the same as none.
  auto ice = read_ice_servers_response(R"({"ice_servers":[{"urls":["stun:s"],"username":null}]})").value();
  EXPECT_EQ(ice.ice_servers.at(0), (IceServerConfig{{"stun:s"}, std::nullopt, std::nullopt}));

  // A lone string is not taken as a list of one.
  check_cases(read_bootnodes_response, {{"list", R"({"bootnodes":["/ip4/1.2.3.4/tcp/1"]})", true},
                                        {"lone string", R"({"bootnodes":"/ip4/1.2.3.4/tcp/1"})", false},
                                        {"missing", "{}", false}});

  // These peer ids are plain text and need not be UUIDs. listen_addrs may be empty but not absent,
  // and a single entry without it refuses the whole reply, even when the entry before it is good.
  check_cases(read_presence_peers_response,
              {{"peer id not a UUID", R"({"peers":[{"peer_id":"12D3KooW","listen_addrs":[]}]})", true},
               {"no listen_addrs", R"({"peers":[{"peer_id":"a","listen_addrs":[]},{"peer_id":"b"}]})", false},
               {"no peers", R"({"peers":[]})", true}});
}

// An unset or blank variable means no servers and stays silent. A value that is present but is not
// a list also gives an empty result, with a warning.
TEST(LobbyRecords, IceServersFromEnvironment) {
  {
    // The braces end this setting before the loop below sets the same variable again.
    test::ScopedEnv env("ZURERA_ICE_SERVERS", R"([{"urls":["turn:t"],"username":"u","credential":"c"}])");
    EXPECT_EQ(ice_servers_from_env(), (std::vector<IceServerConfig>{{{"turn:t"}, "u", "c"}}));
  }
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("  "),
                                           std::optional<std::string>(R"({"urls":["stun:s"]})")}) {
    test::ScopedEnv env("ZURERA_ICE_SERVERS", value);
    // Only one stderr capture can be active at a time, so each turn of the loop must fetch its own
    // before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ice_servers_from_env().empty());
    const std::string err = testing::internal::GetCapturedStderr();
    // The leading brace picks out the one row that is neither unset nor blank, and testing value
    // first keeps front() away from an empty optional.
    if (value && value->front() == '{') {
      EXPECT_TRUE(err.starts_with("⚠️ ZURERA_ICE_SERVERS JSON parse failed: ")) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// A credential the reader finds where it expects something else never reaches the warning.
TEST(LobbyRecords, IceServerWarningNamesNoValueItFound) {
  // Each pair holds a setting and the piece of it that must not show up in the warning. The second
  // setting contains the words ", expected a sequence" itself, the same words the error uses after
  // the found value, so the end of that value cannot be told from the first such match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"urls":["turn:t"],"username":"u","credential":424242}])", "424242"},
      {R"("pw-secret, expected a sequence")", "pw-secret"},
      {R"([{"urls":["turn:t"],"username":"u","credential":1.25}])", "1.25"},
  };
  for (const auto& [value, secret] : cases) {
    test::ScopedEnv env("ZURERA_ICE_SERVERS", value);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ice_servers_from_env().empty());
    const std::string err = testing::internal::GetCapturedStderr();
    // The kind of error must survive the removal, so that the warning still says what went wrong.
    EXPECT_TRUE(err.starts_with("⚠️ ZURERA_ICE_SERVERS JSON parse failed: invalid type: ")) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
  // The quoted value goes, while its type, the expectation and the position stay.
  EXPECT_EQ(without_found_value("invalid type: string \"a\", expected a sequence at line 1 column 3"),
            "invalid type: string, expected a sequence at line 1 column 3");
  // A message that quotes no found value must come back unchanged.
  EXPECT_EQ(without_found_value("missing field `urls` at line 1 column 2"),
            "missing field `urls` at line 1 column 2");
}

// members follows the id directly, so it starts with a comma when it is not empty.
std::string cluster_view(std::string_view members) {
  return std::string(R"({"cluster_id":")") + kRecordId + "\"" + std::string(members) + "}";
}

TEST(LobbyRecords, ClusterResponseAndList) {
  // Fixes the record type so that the template can be passed to check_cases as a reader.
  auto read_cluster = [](std::string_view body) { return json::read<ClusterResponse>(body); };
  // Exactly one of cluster_id and room_id must be present. The flags are an unsigned 64-bit
  // integer: 18446744073709551615 reads, while -1 and 1.5 fail, and null is allowed here. The
  // array form needs at least the id and the name.
  check_cases(
      read_cluster,
      {{"room_id alone", std::string(R"({"room_id":")") + kRecordId + "\"}", true},
       {"cluster_id and room_id",
        std::string(R"({"cluster_id":")") + kRecordId + R"(","room_id":")" + kRecordId + "\"}", false},
       {"neither", R"({"name":"x"})", false},
       {"flags null", cluster_view(R"(,"required_attestation_flags":null)"), true},
       {"flags negative", cluster_view(R"(,"required_attestation_flags":-1)"), false},
       {"flags with a fraction", cluster_view(R"(,"required_attestation_flags":1.5)"), false},
       {"flags 2^64 - 1", cluster_view(R"(,"required_attestation_flags":18446744073709551615)"), true},
       {"undeclared nested", cluster_view(R"(,"x":[{"y":{}}])"), true},
       {"array of id and name", std::string("[\"") + kRecordId + "\",\"n\"]", true},
       {"array of id alone", std::string("[\"") + kRecordId + "\"]", false}});
  // Comparing with an otherwise default record proves that room_id lands in cluster_id and that no
  // other field is touched.
  auto only_room = read_cluster(std::string(R"({"room_id":")") + kRecordId + "\"}").value();
  ClusterResponse expected;
  expected.cluster_id = Uuid::parse(kRecordId).value();
  EXPECT_EQ(only_room, expected);

  // A complete list entry, with the unknown key "x" added to show that extra members do no harm.
  const std::string good =
      cluster_view(R"(,"name":"eu","visibility":"public","continent":"EU",)"
                   R"("password_protected":false,"required_attestation_flags":3,"x":[1])");
  // List entries are stricter than a single ClusterResponse: visibility, password_protected and
  // the flags must be there and not null. One bad entry refuses the list, even after a good one.
  // In array form all six places are needed; the second and fourth may be null, but five items
  // fail.
  check_cases(
      read_cluster_list,
      {{"empty", "[]", true},
       {"two good", "[" + good + "," + good + "]", true},
       {"an object", good, false},
       {"one without password_protected",
        "[" + good + "," + cluster_view(R"(,"visibility":"public","required_attestation_flags":0)") + "]",
        false},
       {"visibility null",
        "[" + cluster_view(R"(,"visibility":null,"password_protected":true,"required_attestation_flags":0)") +
            "]",
        false},
       {"flags null",
        "[" +
            cluster_view(R"(,"visibility":"p","password_protected":true,"required_attestation_flags":null)") +
            "]",
        false},
       {"array form of six", std::string("[[\"") + kRecordId + "\",null,\"private\",null,true,0]]", true},
       {"array form of five", std::string("[[\"") + kRecordId + "\",null,\"private\",null,true]]", false}});
  auto list = read_cluster_list("[" + good + "]").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "eu");
  EXPECT_EQ(list[0].required_attestation_flags, 3u);
}

// Supplies req_id and status, which is enough for a row to read; members brings its own leading
// comma.
std::string transaction(std::string_view members) {
  return R"({"req_id":"r1","status":"settled")" + std::string(members) + "}";
}

TEST(LobbyRecords, TransactionList) {
  auto read_list = [](std::string_view body) { return json::read<std::vector<TransactionView>>(body); };
  // total_tokens is a signed 32-bit integer, so -1 reads and 2147483648, one above the maximum,
  // does not; the credit delta is 64-bit and fails at 2^63. Peer ids may be null or absent, but a
  // given one must be a UUID. The array form needs all ten places, even when the last is null,
  // whereas a registration may drop its last one.
  check_cases(
      read_list,
      {{"empty", "[]", true},
       {"tokens -1", "[" + transaction(R"(,"total_tokens":-1)") + "]", true},
       {"tokens 2^31", "[" + transaction(R"(,"total_tokens":2147483648)") + "]", false},
       {"consumer not a UUID", "[" + transaction(R"(,"consumer_peer_id":"abc")") + "]", false},
       {"provider empty", "[" + transaction(R"(,"provider_peer_id":"")") + "]", false},
       {"consumer null", "[" + transaction(R"(,"consumer_peer_id":null)") + "]", true},
       {"no status", R"([{"req_id":"r","model":"m","total_tokens":1}])", false},
       {"good then bad", "[" + transaction("") + R"(,{"req_id":"r"}])", false},
       {"delta 2^63", "[" + transaction(R"(,"consumer_credit_delta":9223372036854775808)") + "]", false},
       {"time without offset", "[" + transaction(R"(,"settled_at":"2025-03-01T01:30:00")") + "]", false},
       {"array of ten", std::string(R"([["r",null,null,null,null,null,null,null,"s",null]])"), true},
       {"array of nine", std::string(R"([["r",null,null,null,null,null,null,null,"s"]])"), false}});

  // Reads a list of one transaction with the given settled_at and returns the parsed time.
  auto at = [&](std::string_view settled) {
    return read_list("[" + transaction(R"(,"settled_at":")" + std::string(settled) + "\"") + "]")
        .value()
        .at(0)
        .settled_at.value();
  };
  // 01:30 on 1 March at +02:00 is 23:30 UTC on 28 February.
  EXPECT_EQ(json::format_rfc3339(at("2025-03-01T01:30:00+02:00")), "2025-02-28T23:30:00Z");
  // Times compare as instants, so two texts with different offsets are equal when they name the
  // same moment.
  EXPECT_EQ(at("2025-03-01T01:30:00+02:00"), at("2025-02-28T23:30:00Z"));
  // An offset of -01:30 means adding 90 minutes to get UTC: 23:00 becomes 00:30 on the next day,
  // which is also the next year. The half second prints as three digits, while the whole second
  // above prints no fraction at all.
  EXPECT_EQ(json::format_rfc3339(at("2024-12-31T23:00:00.5-01:30")), "2025-01-01T00:30:00.500Z");
}

}  // namespace
}  // namespace zurera
