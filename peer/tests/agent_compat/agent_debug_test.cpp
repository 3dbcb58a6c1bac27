// Agent debug records, their store, GET /debug/agent's body, the switch and the
// preview; the Responses-API reply built from a chat completion.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <sstream>
#include <string>

#include "agent_compat/debug_store.hpp"
#include "agent_compat/responses_reply.hpp"
#include "peer/tests/support/scoped_env.hpp"

namespace zurera {
namespace {

// Checks the debug view of agent traffic and the Responses-API reply built from a chat completion.
// A store holds the latest request record and the latest reply record; begin_request sets the
// first and empties the second, so it has to come before record_response, and handle_debug_agent
// renders the pair as JSON text that is compared byte for byte. The switch tests hand in a lookup
// function in place of the environment, or set real variables where the reading itself is tested.
// The reply tests pass parsed completions to chat_completion_to_response, with a fixed id and
// clock where the whole reply is compared.
TEST(AgentDebugStore, ReplyBodyInDeclarationOrder) {
  AgentDebugStore store;
  // An unused store still yields both members, as null, so a reader of the body never meets a
  // missing key.
  EXPECT_EQ(handle_debug_agent(store), R"({"request":null,"response":null})");

  // The initialiser is positional: no model, stream on, 2 messages, 1 tool, normalized, no input
  // field. The two counts differ and so do the last two flags, so swapping either pair shows up in
  // the text below.
  store.begin_request({std::nullopt, true, 2, 1, true, false, ChatApiKind::responses_api});
  // The preview is a cut-off piece of JSON that contains quotes; in the body they have to come out
  // escaped.
  store.record_response({true, true, "tool_calls", "{\"name\""});
  EXPECT_EQ(
      handle_debug_agent(store),
      R"({"request":{"model":null,"stream":true,"message_count":2,"tool_count":1,"normalized":true,)"
      R"("had_input_field":false,"response_format":"responses_api"},"response":{"had_structured_tool_calls":true,)"
      R"("rewrote_text_tool_call":true,"finish_reason":"tool_calls","content_preview":"{\"name\""}})");

  // A new request clears the reply of the previous one.
  store.begin_request({"m", false, 1, 0, false, true, ChatApiKind::chat_completions});
  EXPECT_EQ(handle_debug_agent(store),
            R"({"request":{"model":"m","stream":false,"message_count":1,"tool_count":0,"normalized":false,)"
            R"("had_input_field":true,"response_format":"chat_completions"},"response":null})");
  // A default-made record still counts as a reply: response holds a value afterwards, its flags
  // are false and its absent texts print as null.
  store.record_response({});
  EXPECT_EQ(
      to_ordered_json(*store.snapshot().response).dump(),
      R"({"had_structured_tool_calls":false,"rewrote_text_tool_call":false,"finish_reason":null,"content_preview":null})");
}

// Whether records also go to the log is settled when the store is made (the
// start-up reads ZURERA_AGENT_DEBUG once), not by the environment of the moment.
TEST(AgentDebugStore, LogsItsRecordsOnlyWhenMadeTo) {
  write_agent_response_log({});  // the module's logger exists from here on
  const auto logger = spdlog::get("peer::agent_compat");
  // spdlog::get gives null for a name that is not registered, and the logger is dereferenced next,
  // so the test has to stop here.
  ASSERT_TRUE(logger);
  std::ostringstream captured;
  // The registered logger outlives this test while the sink writes to a local stream, so the sink
  // must come off before the test returns.
  logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));

  const AgentRequestDebug request{"m", true, 1, 2, true, false, ChatApiKind::chat_completions};
  const AgentResponseDebug response{true, false, std::nullopt, std::nullopt};
  {
    test::ScopedEnv on("ZURERA_AGENT_DEBUG", "1");
    AgentDebugStore quiet(false);
    quiet.begin_request(request);
    quiet.record_response(response);
  }
  EXPECT_EQ(captured.str(), "");
  {
    test::ScopedEnv off("ZURERA_AGENT_DEBUG", std::nullopt);
    AgentDebugStore loud(true);
    loud.begin_request(request);
    // This goes through the free function with the store's address, where the quiet half called
    // record_response itself; the log line must appear on this path too.
    store_response_debug(&loud, response);
  }
  const std::string lines = captured.str();
  // Takes off the sink added above, which is the last one as long as nothing else pushes in
  // between. No ASSERT stands between the two, so a failed check cannot return early and leave it
  // behind.
  logger->sinks().pop_back();
  EXPECT_NE(lines.find(R"(agent request model="m" stream=true messages=1 tools=2 normalized=true)"),
            std::string::npos)
      << lines;
  // An absent finish reason is logged as the word none, while the JSON body prints it as null.
  EXPECT_NE(lines.find("agent response structured_tool_calls=true rewrote=false finish_reason=none"),
            std::string::npos)
      << lines;
}

// Only "1" and "true", the latter in any letter case, switch it on. Nothing is trimmed, so " true"
// and "true " both count as off.
TEST(AgentDebugSwitch, Values) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},    {"true", true}, {"TrUe", true},   {"TRUE", true},
      {"yes", false}, {"0", false},   {" true", false}, {"true ", false},
      {"", false},    {"on", false},  {"2", false},     {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(agent_debug_enabled([&](const char* name) {
                // The lookup also checks which variable is asked for; EXPECT_STREQ compares the
                // characters, where == on two const char* would compare addresses.
                EXPECT_STREQ(name, "ZURERA_AGENT_DEBUG");
                return value;
              }),
              on);
  }
}

TEST(AgentDebugSwitch, NonUtf8ValueCountsAsUnset) {
  ::setenv("ZURERA_AGENT_DEBUG_TEST_VALUE", "tru\xff", 1);
  // The byte 0xff never occurs in UTF-8, so the reader reports the variable as absent instead of
  // passing on damaged text.
  EXPECT_FALSE(read_process_env("ZURERA_AGENT_DEBUG_TEST_VALUE").has_value());
  ::setenv("ZURERA_AGENT_DEBUG_TEST_VALUE", "TRUE", 1);
  // The overwrite flag 1 lets the second value replace the first. It comes back with its case
  // kept, so folding the case is not the reader's work.
  EXPECT_EQ(read_process_env("ZURERA_AGENT_DEBUG_TEST_VALUE"), "TRUE");
  ::unsetenv("ZURERA_AGENT_DEBUG_TEST_VALUE");
}

// A switch that is on by default: only a value other than "1"/"true" turns it
// off, the empty one included; the environment is read at every call.
TEST(EnvSwitch, OnByDefaultAndReadAtEveryCall) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"1", true}, {"True", true}, {"0", false},
      {"false", false},     {"", false}, {"yes", false},
  };
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(env_switch("ZURERA_E2EE_ENABLED", true, [&](const char*) { return value; }), on);
    // The same table serves a switch that is off by default: only the unset row changes its
    // result. "1" is on under both defaults and "0" is off under both, but no value at all gives
    // true above and false here.
    EXPECT_EQ(env_switch("ZURERA_REDACT_LOGS", false, [&](const char*) { return value; }),
              value.has_value() && on);
  }
  {
    test::ScopedEnv off("ZURERA_ENV_SWITCH_TEST_VALUE", "0");
    EXPECT_FALSE(env_switch("ZURERA_ENV_SWITCH_TEST_VALUE", true));
  }
  EXPECT_TRUE(env_switch("ZURERA_ENV_SWITCH_TEST_VALUE", true));
  // A value that is not UTF-8 counts as unset and so falls back to the default, true; taken as
  // ordinary text it would be a value other than "1" or "true" and turn the switch off.
  test::ScopedEnv not_utf8("ZURERA_ENV_SWITCH_TEST_VALUE", "tru\xff");
  EXPECT_TRUE(env_switch("ZURERA_ENV_SWITCH_TEST_VALUE", true));
}

// The four calls only have to return; the wording of the store's log lines is matched in
// LogsItsRecordsOnlyWhenMadeTo.
TEST(AgentDebugLog, WritesOnlyWhenSwitchedOn) {
  // Logging must not disturb anything whichever way the switch stands.
  const auto on = [](const char*) { return std::optional<std::string>("1"); };
  const auto off = [](const char*) { return std::optional<std::string>(); };
  log_agent_request_debug({"m", true, 1, 2, true, false, ChatApiKind::chat_completions}, on);
  log_agent_response_debug({true, false, std::nullopt, "x"}, on);
  log_agent_request_debug({}, off);
  log_agent_response_debug({}, off);
}

// The limit counts bytes of the input, and the ellipsis comes on top of it: 200 bytes stay whole,
// while 201 become 200 plus the mark.
TEST(ContentPreview, CutsAtTwoHundredBytes) {
  EXPECT_EQ(make_content_preview(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(make_content_preview(std::string(201, 'a')), std::string(200, 'a') + "\u2026");
  // Byte 200 inside a two-byte character: the cut moves back before it.
  const std::string text = std::string(199, 'a') + "\u00e9" + "bbb";
  // The text has 199 + 2 + 3 = 204 bytes, and the accented letter takes bytes 200 and 201. Cutting
  // after byte 200 would split it, so 199 letters remain.
  EXPECT_EQ(make_content_preview(text), std::string(199, 'a') + "\u2026");
  EXPECT_EQ(make_content_preview(""), "");
}

// The id maker comes first, then the clock. The 32 letters end up behind "resp_" in the reply's
// id, and the number becomes created_at.
IdClock fixed_ids() {
  return {[] { return std::string(32, 'a'); }, [] { return std::uint64_t{1700000000}; }};
}

// The completion, output and model fields all hold JSON text, so a model is written with its inner
// quotes, as 5 or as null, and one table can expect a value of any JSON type.
struct ResponseCase {
  const char* name;
  const char* completion;
  const char* output;
  const char* model;
};

// Text, if there is any, gives one message item, followed by one function_call per call in the
// order given. Odd calls are not dropped: arguments that are an object become "{}", a missing id
// becomes call_unknown, a missing name is empty, and even the bare 7 yields an item. The model is
// passed through as it is, so 5 stays a number and a missing one becomes null.
TEST(ChatCompletionToResponse, Cases) {
  const std::vector<ResponseCase> cases = {
      {"text",
       R"({"model":"m","id":"x","usage":{"total_tokens":1},"choices":[{"message":{"content":"Hello"}}]})",
       R"([{"content":[{"text":"Hello","type":"output_text"}],"role":"assistant","type":"message"}])",
       R"("m")"},
      {"two calls",
       R"({"model":"m","choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","function":{"name":"a","arguments":"{}"}},{"id":"c2","function":{"name":"b","arguments":"[1]"}}]}}]})",
       R"([{"arguments":"{}","call_id":"c1","name":"a","status":"completed","type":"function_call"},
           {"arguments":"[1]","call_id":"c2","name":"b","status":"completed","type":"function_call"}])",
       R"("m")"},
      {"text and calls",
       R"({"model":"m","choices":[{"message":{"content":"Hi","tool_calls":[{"id":"c1","function":{"name":"a","arguments":"{}"}},{"id":"c2","function":{"name":"b","arguments":"{}"}}]}}]})",
       R"([{"content":[{"text":"Hi","type":"output_text"}],"role":"assistant","type":"message"},
           {"arguments":"{}","call_id":"c1","name":"a","status":"completed","type":"function_call"},
           {"arguments":"{}","call_id":"c2","name":"b","status":"completed","type":"function_call"}])",
       R"("m")"},
      {"odd call members",
       R"({"model":5,"choices":[{"message":{"tool_calls":[{"function":{"arguments":{"x":1}}},7]}}]})",
       R"([{"arguments":"{}","call_id":"call_unknown","name":"","status":"completed","type":"function_call"},
           {"arguments":"{}","call_id":"call_unknown","name":"","status":"completed","type":"function_call"}])",
       "5"},
      {"content parts joined",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"output_text","text":"x"},"b"]}}]})",
       R"([{"content":[{"text":"ab","type":"output_text"}],"role":"assistant","type":"message"}])", "null"},
      {"empty text", R"({"choices":[{"message":{"content":""}}]})", "[]", "null"},
      {"no choices", R"({"model":"m"})", "[]", R"("m")"},
      {"empty choices", R"({"choices":[]})", "[]", "null"},
      {"not an object", R"("x")", "[]", "null"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json response = chat_completion_to_response(Json::parse(c.completion), fixed_ids());
    const Json expected = {{"created_at", 1700000000},        {"id", "resp_" + std::string(32, 'a')},
                           {"model", Json::parse(c.model)},   {"object", "response"},
                           {"output", Json::parse(c.output)}, {"status", "completed"}};
    // Both sides go through compact_json, so the line breaks inside the table's raw strings do not
    // count.
    EXPECT_EQ(compact_json(response), compact_json(expected));
  }
}

TEST(ChatCompletionToResponse, NewIdEveryTime) {
  const Json completion = Json::parse(R"({"choices":[]})");
  const std::string first = chat_completion_to_response(completion)["id"];
  const std::string second = chat_completion_to_response(completion)["id"];
  // regex_match has to cover the whole string, so a longer id or one with upper-case digits fails.
  EXPECT_TRUE(std::regex_match(first, std::regex("resp_[0-9a-f]{32}"))) << first;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace zurera
