// The client API's records in their exact JSON forms: the body reading with
// its refusals, the query readers, and the reply views byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/body_reading.hpp"
#include "api/chat_session_routes.hpp"
#include "api/client_bodies.hpp"
#include "api/client_status.hpp"
#include "api/client_views.hpp"
#include "api/registration.hpp"
#include "api/settings_routes.hpp"
#include "api/transaction_routes.hpp"

// Designated initialisers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

namespace http = platform::http;

// An empty content type leaves the header out altogether, which is how the cases below test a
// request without one.
http::Request json_request(std::string body, std::string content_type = "application/json") {
  http::Request request;
  request.method = "POST";
  if (!content_type.empty()) request.headers.set("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

// Status and the start of the text of a refusal; 0 for a body that reads.
struct Outcome {
  // Zero is not an HTTP status, so it can stand for a body that was read without a refusal.
  unsigned status = 0;
  std::string text;
};

// The body type has to be named at the call, since nothing in the arguments gives it away. The
// value read is dropped, so a test that wants to look at the fields calls read_json_body itself.
template <class T>
Outcome outcome_of(const http::Request& request) {
  auto read = read_json_body<T>(request);
  if (read) return {};
  return {read.error().status, read.error().text};
}

// The cases follow the order of the checks: first the content type, then whether the text is JSON
// at all, then whether it fits the type. Each stage has a status of its own: 415, 400 and 422.
TEST(BodyReading, RefusalsCarryTheirStatusAndText) {
  const struct {
    // Unknown fields are skipped at any depth, but a known one may not appear twice. An optional
    // text may be null, while the plain boolean "registered" may not. A body can also be an array
    // in field order: "[false,true]" gives registered and has_existing_service, and "[false]"
    // lacks the required second. With eight fields, a ninth element is refused with 400, not 422.
    const char* body;
    // Upper and lower case do not matter, parameters such as a charset are ignored, and a subtype
    // ending in "+json" counts as JSON. "application/jsonx" merely begins like the right type and
    // is refused.
    const char* content_type;
    unsigned status;
    const char* text;  // the whole text, or its beginning when it ends in "*"
  } cases[] = {
      {R"({"has_existing_service":true})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"has_existing_service":true})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"has_existing_service":true})", "application/json; charset=utf-8", 0, ""},
      {R"({"has_existing_service":true})", "Application/Problem+JSON", 0, ""},
      {R"({"has_existing_service":true})", "application/jsonx", 415, "Expected*"},
      {"", "application/json", 400, "Failed to parse the request body as JSON: *"},
      {R"({"has_existing_service":tru})", "application/json", 400,
       "Failed to parse the request body as JSON: *"},
      {"{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `has_existing_service` at "
       "line 1 "
       "column 2"},
      {R"({"has_existing_service":true,"has_existing_service":false})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `has_existing_service`*"},
      {R"({"has_existing_service":true,"registered":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: registered: invalid type: null, expected a "
       "boolean*"},
      {R"({"has_existing_service":true,"service_name":null})", "application/json", 0, ""},
      {R"({"Has_existing_service":true})", "application/json", 422, "*missing field `has_existing_service`*"},
      {R"({"has_existing_service":true,"extra":{"deep":[1,2,{"x":null}]}})", "application/json", 0, ""},
      {"[false,true]", "application/json", 0, ""},
      {"[false]", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
       "RegisterBody "
       "with 8 elements*"},
      {"null", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type*"},
      {"\"x\"", "application/json", 422, "*expected struct RegisterBody*"},
      {"[false,true,null,null,null,null,null,false,1]", "application/json", 400, "Failed to parse*"},
  };
  for (const auto& c : cases) {
    // RegisterBody serves for all the cases because it mixes a required field, plain booleans and
    // optional texts.
    const Outcome got = outcome_of<RegisterBody>(json_request(c.body, c.content_type));
    EXPECT_EQ(got.status, c.status) << c.body << " " << got.text;
    std::string want = c.text;
    // A star at the end asks for a prefix, and stars at both ends ask for a match anywhere.
    // "Expected*" thus becomes the prefix "Expected". The test for an empty text comes first
    // because back() on an empty string is undefined, and cases that read have an empty text.
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      if (!want.empty() && want.front() == '*') {
        EXPECT_NE(got.text.find(want.substr(1)), std::string::npos) << c.body << " " << got.text;
      } else {
        // Searching backwards from position 0 can match at the very start and nowhere else.
        EXPECT_EQ(got.text.rfind(want, 0), 0u) << c.body << " " << got.text;
      }
    } else {
      EXPECT_EQ(got.text, want) << c.body;
    }
  }
  // One byte over the limit is refused before any parsing.
  std::string big(kClientBodyLimit + 1, ' ');
  // The oversized body is nothing but blanks and would fail to parse with 400. Getting 413 instead
  // proves that the length is checked first.
  const Outcome over = outcome_of<RegisterBody>(json_request(big));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.text, "Failed to buffer the request body: length limit exceeded");
}

TEST(BodyReading, RegisterBodyDefaultsAndArrayForm) {
  // has_existing_service is the one required field; the flags left out read as false and the name
  // as absent.
  auto read = read_json_body<RegisterBody>(json_request(R"({"has_existing_service":true})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->registered);
  EXPECT_FALSE(read->terms_accepted);
  EXPECT_FALSE(read->service_name);
  // In an array the position decides: the first element is "registered", the second
  // "has_existing_service" and the third the service name. The order differs from what a reader of
  // the JSON objects might assume, so moving a field in the type would change the meaning of such
  // bodies.
  auto array = read_json_body<RegisterBody>(json_request(R"([true,false,"svc"])"));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->registered);
  EXPECT_EQ(array->service_name, "svc");
  // Leaving out the terms is not a reading error. The value becomes false, and the sign-up route
  // then refuses it with its own message.
  auto beta = read_json_body<BetaSignupBody>(
      json_request(R"({"email":"a","service_name":"b","service_password":"c"})"));
  ASSERT_TRUE(beta);
  EXPECT_FALSE(beta->terms_accepted);
}

// An update has to tell three cases apart for a number: a missing key leaves the setting alone,
// null clears it, and a number sets it. A plain optional could not separate the first two.
TEST(BodyReading, SettingsUpdateTellsAbsentNullAndNumberApart) {
  auto cleared = read_json_body<SettingsUpdateBody>(json_request(R"({"default_num_predict":null})"));
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->default_num_predict.is_clear());
  EXPECT_TRUE(cleared->default_num_ctx.unchanged());
  // The switches need no third state, so for them an absent key is simply an empty optional.
  EXPECT_FALSE(cleared->allow_unattested_peers);

  // Numbers are taken strictly: 4096.0 is refused although it is whole, -1 because the field is
  // unsigned, and 300 because the threshold ends at 255. A quoted "true" is no boolean. The array
  // is one element short of the fourteen fields.
  for (const char* refused : {R"({"default_num_ctx":4096.0})", R"({"default_num_ctx":-1})",
                              R"({"gpu_thermal_threshold_c":300})", R"({"ollama_tls_insecure":"true"})",
                              "[null,null,null,null,null,null,null,null,null,null,null,null,null]"}) {
    EXPECT_EQ(outcome_of<SettingsUpdateBody>(json_request(refused)).status, 422u) << refused;
  }
  // With all fourteen elements the array reads. A null clears the clearable numbers but leaves an
  // ordinary optional such as the guard switch empty, which means no change.
  auto nulls = read_json_body<SettingsUpdateBody>(
      json_request("[null,null,null,null,null,null,null,null,null,null,null,null,null,null]"));
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->default_num_predict.is_clear());
  EXPECT_TRUE(nulls->default_num_ctx.is_clear());
  EXPECT_FALSE(nulls->gpu_thermal_guard_enabled);
}

TEST(BodyReading, ChatSessionBodies) {
  auto empty = read_json_body<PutChatSessionBody>(json_request("{}"));
  ASSERT_TRUE(empty);
  // "given" keeps a body without messages apart from one with an empty list. The session route
  // relies on it to leave a stored conversation alone when just the title changes.
  EXPECT_FALSE(empty->messages.given);
  // The first message has an unknown "ts", which is skipped, and the second uses the array form;
  // both end up as the same type.
  auto listed = read_json_body<PutChatSessionBody>(
      json_request(R"({"messages":[{"role":"user","content":"hi","ts":5},["assistant","yo"]]})"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->messages.given);
  EXPECT_EQ(listed->messages.items, (std::vector<ChatMessage>{{"user", "hi"}, {"assistant", "yo"}}));
  // Null is not a way to say "absent" here: the field must be a list or be left out.
  EXPECT_EQ(outcome_of<PutChatSessionBody>(json_request(R"({"messages":null})")).status, 422u);
  const Outcome partial = outcome_of<PutChatSessionBody>(json_request(R"({"messages":[{"role":"user"}]})"));
  EXPECT_EQ(partial.status, 422u);
  // The error names the element by its index, so a client can find the faulty message in a long
  // conversation.
  EXPECT_NE(partial.text.find("messages[0]: missing field `content`"), std::string::npos) << partial.text;
  // Every field of this body may be left out, so even an array without elements reads.
  EXPECT_EQ(outcome_of<CreateChatSessionBody>(json_request("[]")).status, 0u);
}

TEST(Registration, BodyChecksFollowTheMode) {
  // The result is dereferenced without a check, so every text in this test must read as a
  // RegisterBody.
  const auto body = [](const char* text) { return *read_json_body<RegisterBody>(json_request(text)); };
  // In the open mode a new service is checked in a fixed order: terms, name, password, email. Each
  // row supplies one thing more than the last and so reaches the next error, until the fifth row
  // is planned. Values made of blanks count as missing.
  const struct {
    const char* body;
    // A controlled mode drops the demand for terms and email, so a name and a password are enough,
    // but the name is still required.
    bool controlled;
    const char* error;  // empty: planned
    // Just the row with a complete new service in the open mode asks for a creation. An existing
    // service, one marked "registered" and a controlled mode all lead to a plan without it.
    bool create_new_service;
  } cases[] = {
      {R"({"has_existing_service":false})", false, "terms acceptance required", false},
      {R"({"has_existing_service":false,"terms_accepted":true})", false, "service name required", false},
      {R"({"has_existing_service":false,"terms_accepted":true,"service_name":" s ","service_password":"  "})",
       false, "service password required", false},
      {R"({"has_existing_service":false,"terms_accepted":true,"service_name":"s","service_password":"p",)"
       R"("contact_email":"  "})",
       false, "contact email required", false},
      {R"({"has_existing_service":false,"terms_accepted":true,"service_name":"s","service_password":"p",)"
       R"("contact_email":"a@b"})",
       false, "", true},
      {R"({"has_existing_service":true,"service_name":"s","service_password":"p"})", false, "", false},
      {R"({"has_existing_service":false,"registered":true,"service_name":"s","service_password":"p"})", false,
       "", false},
      {R"({"has_existing_service":false,"service_name":"s","service_password":"p"})", true, "", false},
      {R"({"has_existing_service":false})", true, "service name required", false},
  };
  for (const auto& c : cases) {
    auto plan = plan_registration(body(c.body), c.controlled);
    // This looks at the first character of the error text; an empty text ends at once and so means
    // that a plan is expected.
    if (*c.error) {
      ASSERT_FALSE(plan) << c.body;
      EXPECT_EQ(plan.error(), c.error) << c.body;
    } else {
      ASSERT_TRUE(plan) << c.body << " " << plan.error();
      EXPECT_EQ(plan->create_new_service, c.create_new_service) << c.body;
    }
  }
  // The open path passes a peer id on untrimmed; the controlled path trims it.
  const char* padded = R"({"has_existing_service":true,"service_name":" s ","service_password":"p",)"
                       R"("peer_id":" 0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11 "})";
  EXPECT_EQ(plan_registration(body(padded), false)->peer_id, " 0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11 ");
  EXPECT_EQ(plan_registration(body(padded), true)->peer_id, "0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11");
  // The name is trimmed as well, so it can be compared with the one the lobby knows.
  EXPECT_EQ(plan_registration(body(padded), true)->service_name, "s");
  for (const char* mode : {"register", "invitation", "invite_only"})
    EXPECT_TRUE(controlled_registration_mode(mode));
  // The comparison is exact: "Register" with a capital does not count as controlled, nor does an
  // empty mode.
  for (const char* mode : {"open", "Register", ""}) EXPECT_FALSE(controlled_registration_mode(mode));
}

// Reading and limiting are two steps. The reader accepts any unsigned number, and
// clamp_transaction_limit then brings it into the range from 1 to 500.
TEST(TransactionQueries, NumbersKeysAndRepeats) {
  // Without a limit the reader gives 50, and the offset starts at 0. Unknown keys are ignored, and
  // since names are case-sensitive "Limit=5" is one of them and leaves the 50 in place. A repeated
  // key is refused instead of letting one value win. 18446744073709551616 is two to the power of
  // 64, one more than the field can hold.
  const struct {
    const char* query;
    bool ok;
    // The two numbers mean nothing in rows marked as failing; the loop moves on before it compares
    // them.
    std::uint64_t limit;
    std::uint64_t offset;
  } cases[] = {
      {"", true, 50, 0},
      {"limit=0", true, 0, 0},
      {"limit=%2B20", true, 20, 0},
      {"limit=+20", false, 0, 0},
      {"limit=-1", false, 0, 0},
      {"limit=", false, 0, 0},
      {"limit=abc", false, 0, 0},
      {"limit=1&limit=2", false, 0, 0},
      {"x=1&limit=7&offset=3", true, 7, 3},
      {"Limit=5", true, 50, 0},
      {"limit=18446744073709551616", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto read = read_transactions_query(http::QueryParams::parse(c.query));
    // The outcome is asserted because the lines below read through the result, which holds no
    // value after a refusal.
    ASSERT_EQ(read.has_value(), c.ok) << c.query;
    if (!c.ok) continue;
    EXPECT_EQ(read->limit, c.limit) << c.query;
    EXPECT_EQ(read->offset, c.offset) << c.query;
  }
  // A limit of 0 is raised to 1, not taken as "no limit", and 1000 is cut to 500.
  EXPECT_EQ(clamp_transaction_limit(0), 1u);
  EXPECT_EQ(clamp_transaction_limit(1000), 500u);
  EXPECT_FALSE(read_transaction_stats_query(http::QueryParams::parse("since_unix=")));
  // A query without since_unix is valid and leaves the value absent, whereas an empty one is
  // refused.
  EXPECT_EQ(read_transaction_stats_query(http::QueryParams::parse("a=b"))->since_unix, std::nullopt);
  EXPECT_EQ(read_transaction_stats_query(http::QueryParams::parse("since_unix=9"))->since_unix, 9u);
}

// A title is derived while the stored one is blank or exactly "New chat"; any other title is kept
// as it is, including its blanks.
TEST(ChatTitle, DerivedFromTheFirstUserMessage) {
  // 48 characters are the longest title taken without a cut, so one "z" more brings in the
  // ellipsis.
  const std::string forty_eight(48, 'a');
  // The accented letter takes two bytes. Counting bytes would already cut this title at 49 and
  // split the letter, leaving broken UTF-8, so the length has to be counted in characters.
  const std::string accented = std::string(47, 'b') + "\xc3\xa9";  // 48 characters, 49 bytes
  // The first message with the role "user" decides alone: if it is blank, the title stays "New
  // chat", even when a later one has text. The role is matched exactly, so "User" does not count,
  // and so is the placeholder: "new chat" is a title of the user's own.
  const struct {
    std::string title;
    std::vector<ChatMessage> messages;
    std::string want;
  } cases[] = {
      {"New chat", {{"system", "sys"}, {"user", "  word  "}}, "word"},
      {"New chat", {{"user", forty_eight}}, forty_eight},
      {"New chat", {{"user", forty_eight + "z"}}, forty_eight + "\u2026"},
      {"  ", {{"user", accented + "c"}}, accented + "\u2026"},
      {"New chat", {{"user", accented}}, accented},
      {"new chat", {{"user", "hello"}}, "new chat"},
      {" Mine ", {{"user", "hello"}}, " Mine "},
      {"New chat", {{"User", "hello"}}, "New chat"},
      {"New chat", {{"user", "   "}, {"user", "later"}}, "New chat"},
      {"", {}, "New chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_title(c.title, c.messages), c.want) << c.title;
}

// The values set first let the test see all outcomes: 128 must be cleared, the guard switch is not
// named in the update and must survive, and the TLS setting starts false so that it can change
// later.
TEST(SettingsUpdate, WritesOnlyWhatTheBodyCarries) {
  ClientConfig config;
  config.default_num_predict = 128;
  config.gpu_thermal_guard_enabled = true;
  config.ollama_tls_insecure = false;
  SettingsUpdateBody update;
  // Zero stands for "no limit of its own" in the sense that it is not stored: the setting ends up
  // empty, just as with an explicit clear.
  update.default_num_ctx = platform::json::Clearable<std::uint64_t>::of(0);
  update.default_num_predict = platform::json::Clearable<std::uint64_t>::cleared();
  update.gpu_thermal_threshold_c = 255;
  update.gpu_thermal_cooldown_c = 90;
  // The result does not say whether anything changed. Several settings do change here and it is
  // still false; it reports a change of ollama_tls_insecure alone, the setting that calls for the
  // servers to be attached again.
  EXPECT_FALSE(apply_settings_update(config, update));
  EXPECT_EQ(config.default_num_predict, std::nullopt);
  EXPECT_EQ(config.default_num_ctx, std::nullopt);
  EXPECT_EQ(config.gpu_thermal_guard_enabled, true);
  EXPECT_EQ(config.gpu_thermal_threshold_c, 255);
  // The update is emptied first, so that the next call carries the TLS setting and nothing else.
  update = {};
  update.ollama_tls_insecure = true;
  EXPECT_TRUE(apply_settings_update(config, update));
  EXPECT_FALSE(apply_settings_update(config, update));  // the same value again
}

TEST(Views, SettingsAndSetupInTheirKeyOrder) {
  // Every key is written, with null for a setting that has no value, so a client can tell "not
  // set" from a key it does not know.
  EXPECT_EQ(
      platform::json::write(settings_view(ClientConfig{})),
      R"({"auto_approve_run_model_request":false,"auto_approve_inference_connections":true,)"
      R"("allow_unattested_peers":false,"ollama_tls_insecure":true,"default_num_predict":null,)"
      R"("default_num_ctx":null,"default_schedule_enabled":null,"default_schedule_start":null,)"
      R"("default_schedule_end":null,"gpu_thermal_guard_enabled":null,"gpu_thermal_threshold_c":null,)"
      R"("gpu_thermal_duration_secs":null,"gpu_thermal_cooldown_c":null,"gpu_thermal_auto_resume":null})");
  EXPECT_EQ(platform::json::write(setup_state(ClientConfig{})),
            R"({"complete":false,"step":1,"has_peer":false,"has_clusters":false,"has_swarms":false,)"
            R"("p2p_mode":"cluster","has_llm":false})");

  // Each case starts from a fresh configuration and changes just what it names, so no case depends
  // on the one before.
  const auto step = [](auto change) {
    ClientConfig config;
    change(config);
    return setup_state(config).step;
  };
  // A peer id without a service id is half an identity, and the setup stays at step 1.
  EXPECT_EQ(step([](ClientConfig& c) { c.peer_id = "p"; }), 1);
  // The flag alone does not move the setup forward: without an identity it remains at step 1.
  EXPECT_EQ(step([](ClientConfig& c) { c.setup_complete = true; }), 1);
  // Both ids are present but no network is joined, which is step 2, again in spite of the flag.
  EXPECT_EQ(step([](ClientConfig& c) {
              c.peer_id = c.service_id = "";
              c.setup_complete = true;
            }),
            2);
  // One swarm is enough for the network step; a cluster is not required.
  EXPECT_EQ(step([](ClientConfig& c) {
              c.peer_id = c.service_id = "x";
              c.swarms.emplace_back();
            }),
            3);
  // Identity, network and flag together give step 4, the finished setup.
  EXPECT_EQ(step([](ClientConfig& c) {
              c.peer_id = c.service_id = "x";
              c.clusters.emplace_back();
              c.setup_complete = true;
            }),
            4);
}

TEST(Views, RepliesOfTheRegistrationAndChatRoutes) {
  EXPECT_EQ(
      platform::json::write(RegisterResult{"p", "s", "a \"b\"\\\n\xe2\x82\xac\x01", -5, true}),
      "{\"peer_id\":\"p\",\"service_id\":\"s\",\"service_name\":\"a \\\"b\\\"\\\\\\n\xe2\x82\xac\\u0001\","
      "\"credit_balance\":-5,\"created_new_service\":true}");
  EXPECT_EQ(platform::json::write(StatusMessage{"pending", "m"}), R"({"status":"pending","message":"m"})");
  ChatSessionView session{"id1", "t", "m", 1, 2, {{"user", "hi"}}};
  EXPECT_EQ(platform::json::write(session),
            R"({"id":"id1","title":"t","model":"m","created_at_unix":1,"updated_at_unix":2,)"
            R"("messages":[{"role":"user","content":"hi"}]})");
  // The list carries a count of messages in place of the messages themselves, so it stays small
  // however long the conversations are.
  EXPECT_EQ(platform::json::write(ChatSessionList{{ChatSessionSummary{"a", "t", "", 1, 2, 3}}}),
            R"({"sessions":[{"id":"a","title":"t","model":"","created_at_unix":1,"updated_at_unix":2,)"
            R"("message_count":3}]})");
  EXPECT_EQ(platform::json::write(ChatSessionList{}), R"({"sessions":[]})");
}

TEST(Views, TransactionsAndStats) {
  // The fields are set by name, and the expected text fixes the order in which they are written,
  // which differs: "status" comes after the credit delta.
  LocalTransactionView row;
  row.req_id = "r";
  row.role = "consumer";
  row.counterparty_peer_id = "p";
  row.consumer_peer_id = "c";
  row.provider_peer_id = "p";
  row.model = "m";
  row.status = "settled";
  // This is the largest unsigned 32-bit number; on its way through a signed 32-bit type it would
  // come out negative.
  row.total_tokens = 4294967295u;
  row.local_credit_delta = -12;
  row.reported_at_unix = 10;
  // A settlement time of 0 is a value like any other here and is written, not left out.
  row.settled_at_unix = 0;
  EXPECT_EQ(platform::json::write(std::vector<LocalTransactionView>{row}),
            R"([{"req_id":"r","role":"consumer","counterparty_peer_id":"p","consumer_peer_id":"c",)"
            R"("provider_peer_id":"p","model":"m","total_tokens":4294967295,"local_credit_delta":-12,)"
            R"("status":"settled","reported_at_unix":10,"settled_at_unix":0}])");
  // The initialiser goes by position: the totals per model, those per peer, then local and swarm
  // tokens. Both kinds of rows put the consumed amount before the earned one.
  TransactionStats stats{{{"m", 12, 0}}, {{"p", 12, 3}}, 7, 8};
  EXPECT_EQ(platform::json::write(stats),
            R"({"by_model":[{"model":"m","consumed":12,"earned":0}],)"
            R"("by_peer":[{"peer_id":"p","consumed":12,"earned":3}],"local_tokens":7,"swarm_tokens":8})");
  EXPECT_EQ(platform::json::write(BlockedPeerRecord{"p", 5, "local", ""}),
            R"({"peer_id":"p","blocked_at_unix":5,"source":"local","reason":""})");
}

// There is no general rule for absent values: some views drop the key and others write null.
// Clients depend on each form, so each is pinned down separately.
TEST(Views, AbsentValuesAreLeftOutOrNullAsEachViewSays) {
  // The three absent readings vanish from the text, which keeps a long history of samples short.
  EXPECT_EQ(platform::json::write(GpuHistorySample{1, 2, 3, std::nullopt, std::nullopt, std::nullopt}),
            R"({"ts_unix":1,"utilization_pct":2,"memory_used_mb":3})");
  EXPECT_EQ(platform::json::write(GpuThermalGuardStatus{false, std::nullopt, std::nullopt, 85, false}),
            R"({"active":false,"threshold_c":85,"caused_pause":false})");
  // The swarm id is unset and its key is left out, while the two booleans are written even when
  // false. The connection instant does not appear at all; the age in since_secs stands in for it.
  ConnectionView bare{.peer_id = "p", .direction = "inbound", .since_secs = 4, .attestation_flags = 3};
  EXPECT_EQ(
      platform::json::write(bare),
      R"({"peer_id":"p","direction":"inbound","since_secs":4,"data_channel_open":false,"blocked":false,)"
      R"("attestation_flags":3})");
  TokenStatsView stats;
  // JSON has no way to write infinity, so the writer puts null where a bare "inf" would make the
  // whole reply unreadable.
  stats.tokens_per_sec = std::numeric_limits<double>::infinity();
  // A whole number in a floating-point field keeps its fraction and is written as 2.0.
  stats.requests_per_min = 2;
  EXPECT_EQ(platform::json::write(stats),
            R"({"tokens_per_sec":null,"requests_per_min":2.0,"session_tokens":0,"lifetime_tokens":0,)"
            R"("total_requests":0,"active_requests":0,"error_count":0,"bytes_sent":0,"bytes_received":0,)"
            R"("avg_duration_ms":0,"token_mismatch_count":0,"warnings":[]})");
  // Here the missing name is written as null, in contrast to the samples above.
  EXPECT_EQ(platform::json::write(PublicClusterView{"c", std::nullopt, "EU"}),
            R"({"cluster_id":"c","name":null,"continent":"EU"})");
  EXPECT_EQ(
      platform::json::write(std::vector<ScannedLlmServer>{{"ollama", "http://127.0.0.1:11434", 3, 12, true}}),
      R"([{"kind":"ollama","url":"http://127.0.0.1:11434","model_count":3,"latency_ms":12,"healthy":true}])");

  // A cluster view mixes both forms: name and visibility are null when absent, while the
  // schedule's start, end and next transition are left out and just its two flags remain.
  ClusterStatusView cluster;
  cluster.cluster_id = "c";
  std::string out;
  serialize_cluster_status(out, cluster);
  EXPECT_EQ(out,
            R"({"cluster_id":"c","name":null,"visibility":null,"lobby_connected":false,"outbound_peers":0,)"
            R"("inbound_peers":0,"accepting_jobs":true,"connected":true,"network_models":[],)"
            R"("schedule_enabled":false,"schedule_inside_window":false,"thermal_paused":false})");
  SwarmStatusView swarm;
  swarm.swarm_id = "s";
  swarm.name = "n";
  // With a schedule set, its times appear between the two flags, in the order start, end, next
  // transition, whatever order the type declares them in.
  swarm.schedule =
      ScheduleStatus{.next_transition_at = 99, .start = "09:00", .end = "17:00", .enabled = true};
  // The serializer appends to the string it is given, so the cluster's text has to be cleared
  // before the swarm is written.
  out.clear();
  serialize_swarm_status(out, swarm);
  EXPECT_EQ(out, R"({"swarm_id":"s","name":"n","p2p_connected":false,"outbound_peers":0,"inbound_peers":0,)"
                 R"("accepting_jobs":true,"connected":true,"network_models":[],"schedule_enabled":true,)"
                 R"("schedule_start":"09:00","schedule_end":"17:00","schedule_next_transition_at":99,)"
                 R"("schedule_inside_window":false,"thermal_paused":false})");
}

// A status with hardly any values must still offer every key, with empty lists, nulls and false,
// because clients read them without asking whether they exist.
TEST(Views, EmptyStatusHasAllKeysInOrder) {
  ClientStatusView view;
  view.lobby_host = "lobby:8080";
  view.lobby_api_url = "http://lobby:8080";
  view.proxy_port = 11345;
  view.proxy_bind = "0.0.0.0";
  view.client_url = client_url("0.0.0.0", 11345);
  view.credit_balance = -3;
  // A bare view does not take over the defaults of ClientConfig: ollama_tls_insecure is false
  // here, although a fresh configuration has it true.
  view.settings.auto_approve_inference_connections = true;
  view.settings.gpu_thermal_duration_secs = 60;
  view.gpu_thermal_guard.threshold_c = 85;
  view.network_disconnected = true;
  // Two outbound and one inbound connection give the counts 2 and 1. The unknown direction
  // "sideways" is in neither, yet its entry is still listed, so the counts need not add up to the
  // number of peers.
  view.connections = {ConnectionView{.peer_id = "a", .direction = "outbound"},
                      ConnectionView{.peer_id = "b", .direction = "outbound"},
                      ConnectionView{.peer_id = "c", .direction = "inbound"},
                      ConnectionView{.peer_id = "d", .direction = "sideways"}};
  // The peers are written by the same writer and spliced into the expected text, as the form of a
  // single connection is already fixed by the test before.
  const std::string peers = platform::json::write(view.connections);
  EXPECT_EQ(
      serialize_client_status(view),
      R"({"peer_id":"","service_id":"","service_name":"","lobby_host":"lobby:8080",)"
      R"("lobby_api_url":"http://lobby:8080","proxy_port":11345,"proxy_bind":"0.0.0.0",)"
      R"("client_url":"http://127.0.0.1:11345","clusters":[],"swarms":[],"p2p_mode":"cluster",)"
      R"("credit_balance":-3,"lobby_connected":false,"setup_complete":false,"llm_servers":[],)"
      R"("attached_server_count":0,"local_model_collisions":[],"local_models":[],"network_models":[],)"
      R"("hidden_models":[],"gpu_host":null,"gpu_history":{"short":[],"long":[]},)"
      R"("connections":{"outbound_count":2,"inbound_count":1,"peers":)" +
          peers +
          R"(},"model_start_requests":[],"incoming_model_offers":[],"incoming_connection_offers":[],)"
          R"("local_model_runs":[],"auto_approve_run_model_request":false,)"
          R"("auto_approve_inference_connections":true,"allow_unattested_peers":false,)"
          R"("ollama_tls_insecure":false,"default_num_predict":null,"default_num_ctx":null,)"
          R"("network_paused":false,"network_disconnected":true,)"
          R"("gpu_thermal_guard":{"active":false,"threshold_c":85,"caused_pause":false},)"
          R"("default_schedule_enabled":null,"default_schedule_start":null,"default_schedule_end":null,)"
          R"("gpu_thermal_guard_enabled":null,"gpu_thermal_threshold_c":null,"gpu_thermal_duration_secs":60,)"
          R"("gpu_thermal_cooldown_c":null,"gpu_thermal_auto_resume":null})");
}

TEST(StatusParts, UrlsAndNetworkFlags) {
  EXPECT_EQ(client_url("192.168.1.4", 80), "http://192.168.1.4:80");
  // The IPv6 wildcard is replaced by the loopback address in the same way as 0.0.0.0.
  EXPECT_EQ(client_url("::", 5), "http://127.0.0.1:5");
  EXPECT_EQ(lobby_api_url("https://lobby.example:8443/"), "https://lobby.example:8443");
  EXPECT_EQ(lobby_api_url("127.0.0.1:9"), "http://127.0.0.1:9");

  // The lambda puts the memberships into an otherwise default configuration and returns paused
  // first, disconnected second.
  const auto flags = [](std::vector<ClusterMembership> clusters, std::vector<SwarmMembership> swarms) {
    ClientConfig config;
    config.clusters = std::move(clusters);
    config.swarms = std::move(swarms);
    const NetworkFlags f = network_flags(config);
    return std::pair{f.paused, f.disconnected};
  };
  // Each membership differs from the default in one flag, so every result below can be traced to
  // that flag.
  ClusterMembership not_accepting;
  not_accepting.accepting_jobs = false;
  ClusterMembership off;
  off.connected = false;
  SwarmMembership on;
  on.connected = true;
  // With no memberships at all the client counts as disconnected but not as paused, since there is
  // nothing to pause.
  EXPECT_EQ(flags({}, {}), std::pair(false, true));
  EXPECT_EQ(flags({not_accepting}, {}), std::pair(true, false));
  // One connected membership of either kind is enough to count as connected; the cluster that is
  // off does not outweigh the swarm.
  EXPECT_EQ(flags({off}, {on}), std::pair(false, false));
  EXPECT_EQ(flags({off}, {}), std::pair(false, true));
}

}  // namespace
}  // namespace zurera
