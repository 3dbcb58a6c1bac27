// Agent and Responses-API request normalisation, tool conversion, schema cleaning
// and the text of a chat message.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent_compat/message_text.hpp"
#include "agent_compat/request_normalize.hpp"
#include "agent_compat/tool_convert.hpp"

namespace zurera {
namespace {

// Pins how agent and Responses-API requests become plain chat requests, together with the steps
// beneath: tool conversion, schema cleaning and message text. Table rows hold JSON as text; a loop
// parses the input, runs one function and, where the result is JSON, compares its compact form
// with the expected text passed through canonical, so spacing and line breaks in the tables do not
// count. normalize_agent_request also returns a debug record, which is compared as a whole. The
// tool rows rely on the same schema cleaning that CleanToolSchema tests alone.
std::string canonical(const char* text) {
  return compact_json(Json::parse(text));
}

struct NormalizeCase {
  const char* name;
  const char* body;
  const char* expected;
  // Listed by position: model, stream, message count, tool count, normalized, had_input_field. The
  // counts describe the finished body: four tools of which two are dropped count as 2. A model
  // that is not text, such as 7, stays in the body but is recorded as absent.
  AgentRequestDebug debug;
};

// An input member, even null, replaces messages. An array is taken item by item; any other value
// becomes one user message, with text as it is and the rest as compact JSON with sorted keys, so
// 42 gives "42". An item that has content keeps its members, gets the role user if it has none,
// and has developer turned into system. An item without content is serialised whole:
// {"output":"42"} becomes the message text, and a bare "hi" keeps its quotes.
TEST(NormalizeAgentRequest, Cases) {
  // The normalized flag is set by an input member, by a tools member even if null or unchanged, by
  // removing Responses-only members and by adding stream usage. Renaming developer to system does
  // not set it, nor does rewriting a tool_result. That rewrite needs a user message whose content
  // array holds the tool_result alone; beside text, in a pair or from the assistant it stays, and
  // a missing id or content becomes an empty string.
  const std::vector<NormalizeCase> cases = {
      {"string input",
       R"({"input":"hello","model":"m"})",
       R"({"messages":[{"content":"hello","role":"user"}],"model":"m"})",
       {"m", false, 1, 0, true, true}},
      {"input replaces messages",
       R"({"input":"a","messages":[{"content":"old","role":"user"}]})",
       R"({"messages":[{"content":"a","role":"user"}]})",
       {{}, false, 1, 0, true, true}},
      {"empty input array", R"({"input":[]})", R"({"messages":[]})", {{}, false, 0, 0, true, true}},
      {"null input",
       R"({"input":null})",
       R"({"messages":[{"content":"null","role":"user"}]})",
       {{}, false, 1, 0, true, true}},
      {"number input",
       R"({"input":42})",
       R"({"messages":[{"content":"42","role":"user"}]})",
       {{}, false, 1, 0, true, true}},
      {"object input is JSON text",
       R"({"input":{"b":1,"a":[true]}})",
       R"({"messages":[{"content":"{\"a\":[true],\"b\":1}","role":"user"}]})",
       {{}, false, 1, 0, true, true}},
      {"input items",
       R"({"input":[{"content":"rules","role":"developer","type":"message"},{"output":"42"},{"content":[1]},"hi"]})",
       R"({"messages":[{"content":"rules","role":"system","type":"message"},
                       {"content":"{\"output\":\"42\"}","role":"user"},
                       {"content":[1],"role":"user"},
                       {"content":"\"hi\"","role":"user"}]})",
       {{}, false, 4, 0, true, true}},
      {"developer in plain chat is not normalisation",
       R"({"messages":[{"content":"x","role":"developer"}],"model":7})",
       R"({"messages":[{"content":"x","role":"system"}],"model":7})",
       {{}, false, 1, 0, false, false}},
      {"lone tool_result becomes tool message",
       R"({"messages":[{"content":[{"content":"ok","tool_use_id":"t1","type":"tool_result"}],"role":"user"}]})",
       R"({"messages":[{"content":"ok","role":"tool","tool_call_id":"t1"}]})",
       {{}, false, 1, 0, false, false}},
      {"tool_result beside text stays",
       R"({"messages":[{"content":[{"content":"ok","tool_use_id":"t1","type":"tool_result"},{"text":"t","type":"text"}],"role":"user"}]})",
       R"({"messages":[{"content":[{"content":"ok","tool_use_id":"t1","type":"tool_result"},{"text":"t","type":"text"}],"role":"user"}]})",
       {{}, false, 1, 0, false, false}},
      {"two tool_results stay",
       R"({"messages":[{"content":[{"type":"tool_result"},{"type":"tool_result"}],"role":"user"}]})",
       R"({"messages":[{"content":[{"type":"tool_result"},{"type":"tool_result"}],"role":"user"}]})",
       {{}, false, 1, 0, false, false}},
      {"tool_result without id or content",
       R"({"messages":[{"content":[{"type":"tool_result"}],"role":"user"}]})",
       R"({"messages":[{"content":"","role":"tool","tool_call_id":""}]})",
       {{}, false, 1, 0, false, false}},
      {"tool_result of assistant stays",
       R"({"messages":[{"content":[{"type":"tool_result"}],"role":"assistant"}]})",
       R"({"messages":[{"content":[{"type":"tool_result"}],"role":"assistant"}]})",
       {{}, false, 1, 0, false, false}},
      {"null tools", R"({"tools":null})", R"({"tools":[]})", {{}, false, 0, 0, true, false}},
      {"unchanged tools still count",
       R"({"tools":[{"function":{"name":"f"},"type":"function"}]})",
       R"({"tools":[{"function":{"name":"f"},"type":"function"}]})",
       {{}, false, 0, 1, true, false}},
      {"tools converted and dropped",
       R"({"tools":[{"name":"f","type":"function"},{"type":"custom","name":"c"},{"name":3},{"function":{"name":"g","input_schema":{"title":"T","type":"object"}},"type":"function","strict":true}]})",
       R"({"tools":[{"function":{"description":"","name":"f","parameters":{"properties":{},"type":"object"}},"type":"function"},
                    {"function":{"name":"g","parameters":{"type":"object"}},"strict":true,"type":"function"}]})",
       {{}, false, 0, 2, true, false}},
      {"responses-only members removed",
       R"({"store":true,"metadata":{},"reasoning":{"effort":"low"},"instructions":"be brief","max_output_tokens":9,"model":"m"})",
       R"({"instructions":"be brief","max_output_tokens":9,"model":"m"})",
       {"m", false, 0, 0, true, false}},
      {"every responses-only member",
       R"({"store":1,"include":1,"prompt_cache_retention":1,"previous_response_id":1,"truncation":1,"reasoning":1,"text":1,"prompt":1,"metadata":1,"keep":1})",
       R"({"keep":1})",
       {{}, false, 0, 0, true, false}},
      {"stream usage counts",
       R"({"stream":true,"messages":[]})",
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})",
       {{}, true, 0, 0, true, false}},
      {"array body passes", R"([{"input":"x"}])", R"([{"input":"x"}])", {{}, false, 0, 0, false, false}},
  };
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With both defaults absent no options member is added, so each difference between body and
    // expected comes from the normalisation itself.
    auto result = normalize_agent_request(Json::parse(c.body), std::nullopt, std::nullopt);
    EXPECT_EQ(compact_json(result.body), canonical(c.expected));
    // The comparison covers response_format too. The rows leave it out, so it must equal the
    // record's default even for a request that came with input.
    EXPECT_EQ(result.debug, c.debug);
  }
}

// Traces one request through all the steps: input becomes a user message, max_tokens 64 is copied
// to num_predict and beats the default 512, num_ctx takes the default 4096, and the stream flag
// brings in include_usage. max_tokens itself stays in the body.
TEST(NormalizeAgentRequest, AppliesShapingInOrderWithDefaults) {
  auto result =
      normalize_agent_request(Json::parse(R"({"input":"q","stream":true,"max_tokens":64})"), 512, 4096);
  EXPECT_EQ(
      compact_json(result.body),
      canonical(R"({"max_tokens":64,"messages":[{"content":"q","role":"user"}],"options":{"num_ctx":4096,
                          "num_predict":64},"stream":true,"stream_options":{"include_usage":true}})"));
  EXPECT_TRUE(result.debug.stream);
  EXPECT_TRUE(result.debug.normalized);
  // The format is chat_completions although the request arrived with input; in this record it is
  // had_input_field that tells the two kinds of request apart.
  EXPECT_EQ(result.debug.response_format, ChatApiKind::chat_completions);

  // Only the defaults change a plain chat request: that still counts.
  auto plain = normalize_agent_request(Json::parse(R"({"messages":[]})"), std::nullopt, 2048);
  EXPECT_TRUE(plain.debug.normalized);
}

struct ToolCase {
  const char* name;
  const char* tool;
  const char* expected;  // nullptr: left out
};

// A function member marks the chat form: the tool is kept with its other members, such as strict
// or x, even if function is not an object. A tool without it needs a string name and must not be
// of type custom; its name, description and schema move into a new function object and its other
// members are dropped.
TEST(ConvertAgentTools, Cases) {
  // For the flat form, parameters win over input_schema, and with neither the schema is an object
  // without properties. A description that is present wins over desc even when it is null; with
  // neither it is the empty string. In the chat form input_schema is renamed to parameters, and no
  // description is added.
  const std::vector<ToolCase> cases = {
      {"flat minimal", R"({"name":"f","type":"function"})",
       R"({"function":{"description":"","name":"f","parameters":{"properties":{},"type":"object"}},"type":"function"})"},
      {"custom left out", R"({"name":"f","type":"custom"})", nullptr},
      {"flat without string name", R"({"name":["f"]})", nullptr},
      {"not an object", R"("f")", nullptr},
      {"flat with input_schema",
       R"({"description":"d","input_schema":{"$schema":"s","additionalProperties":false,"properties":{"title":{"type":"string"}},"title":"X","type":"object"},"name":"f"})",
       R"({"function":{"description":"d","name":"f","parameters":{"properties":{},"type":"object"}},"type":"function"})"},
      {"desc and null description", R"({"desc":"short","name":"f"})",
       R"({"function":{"description":"short","name":"f","parameters":{"properties":{},"type":"object"}},"type":"function"})"},
      {"null description wins over desc", R"({"description":null,"desc":"short","name":"f"})",
       R"({"function":{"description":null,"name":"f","parameters":{"properties":{},"type":"object"}},"type":"function"})"},
      {"parameters win over input_schema, extra members dropped",
       R"({"name":"f","parameters":{"type":"object"},"input_schema":{"type":"array"},"extra":1,"type":"function"})",
       R"({"function":{"description":"","name":"f","parameters":{"type":"object"}},"type":"function"})"},
      {"chat form parameters cleaned",
       R"({"function":{"name":"f","parameters":{"title":"P","additionalProperties":true}},"type":"function"})",
       R"({"function":{"name":"f","parameters":{"additionalProperties":true}},"type":"function"})"},
      {"chat form input_schema moved",
       R"({"function":{"name":"f","input_schema":{"additionalProperties":false,"type":"object"}},"type":"function"})",
       R"({"function":{"name":"f","parameters":{"type":"object"}},"type":"function"})"},
      {"chat form with odd function kept", R"({"function":"f","x":1})", R"({"function":"f","x":1})"},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = convert_agent_tools(Json::parse(c.tool));
    if (c.expected == nullptr) {
      EXPECT_FALSE(converted.has_value());
    } else {
      // A fatal check, because the next line dereferences the optional.
      ASSERT_TRUE(converted.has_value());
      EXPECT_EQ(compact_json(*converted), canonical(c.expected));
    }
  }
}

// The keys title and $schema are removed at every depth the rows reach, through objects and arrays
// alike, while a plain value "title" stays. The removal does not look at where a key stands, so
// under properties an entry called title goes as well. additionalProperties goes only when it is
// false: true is kept, and a schema in its place is kept and cleaned inside.
TEST(CleanToolSchema, Cases) {
  // An element that loses all its keys stays as {}: in the anyOf row {"$schema":"x"} becomes {},
  // so the array keeps its length and order.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"title":"t","$schema":"s","type":"object"})", R"({"type":"object"})"},
      {R"({"additionalProperties":false})", R"({})"},
      {R"({"additionalProperties":true})", R"({"additionalProperties":true})"},
      {R"({"additionalProperties":{"type":"string","title":"x"}})",
       R"({"additionalProperties":{"type":"string"}})"},
      {R"({"properties":{"title":{"type":"string"},"name":{"title":"N","type":"string"}}})",
       R"({"properties":{"name":{"type":"string"}}})"},
      {R"({"anyOf":[{"title":"a","type":"string"},{"$schema":"x"}]})", R"({"anyOf":[{"type":"string"},{}]})"},
      {R"([{"title":1},2,"title"])", R"([{},2,"title"])"},
      {R"("title")", R"("title")"},
  };
  for (const auto& [schema, expected] : cases) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(compact_json(clean_tool_schema(Json::parse(schema))), canonical(expected));
  }
}

// Bare strings and parts of type text are joined with nothing between them; other elements are
// skipped without an error. In the second row "a", "b" and "c" are taken, while the output_text
// part, the part whose text is the number 1 and the bare 3 are passed over, which gives "abc".
// Content that is missing or neither text nor an array gives the empty string, and so does a
// message that is not an object.
TEST(MessageContentText, Cases) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"content":"Hello"})", "Hello"},
      {R"({"content":["a",{"type":"text","text":"b"},{"type":"output_text","text":"x"},{"type":"text","text":1},3,"c"]})",
       "abc"},
      {R"({"content":null})", ""},
      {R"({"content":5})", ""},
      {R"({"content":{"text":"x"}})", ""},
      {R"({})", ""},
      {R"("content")", ""},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(message_content_text(Json::parse(message)), expected);
  }
}

}  // namespace
}  // namespace zurera
