// Detection of tool calls written as text, the repair of a whole reply and the
// collapse of a collected stream.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "agent_compat/stream_collapse.hpp"
#include "agent_compat/tool_call_detect.hpp"
#include "agent_compat/tool_call_repair.hpp"
#include "peer/tests/support/agent_test_ids.hpp"

namespace zurera {
namespace {

using test::counting_ids;

// Checks three functions that deal with complete text, each with a table of cases: finding tool
// calls written as text, repairing a whole reply that contains one, and collapsing a collected
// stream into one reply. Results are compared as compact JSON. The helpers build the expected
// calls with the same counted ids that counting_ids hands out, so generated ids can be matched
// exactly. One test leaves the id source out to check the form of the random ids.
std::string call_id(int n) {
  return "call_" + test::counted_hex(n);
}

// The index is the position in the source array, while the id counts the calls found. They differ
// when an entry is skipped: [{"foo":1}, call] gives index 1 with id 1. The arguments are text, so
// JSON in them appears escaped.
std::string entry(int index, const std::string& name, const std::string& arguments, int id) {
  return compact_json(Json{{"function", {{"arguments", arguments}, {"name", name}}},
                           {"id", call_id(id)},
                           {"index", index},
                           {"type", "function"}});
}

struct DetectCase {
  const char* name;
  std::string text;
  std::string expected;  // compact JSON array; empty: nothing detected
};

TEST(DetectTextToolCalls, Cases) {
  const std::string f_call = "[" + entry(0, "f", R"({"x":1})", 1) + "]";
  // The first brace decides: if its object is no call, a later call is not looked for. Braces
  // inside strings do not count towards the balance. A call needs a text name and an arguments
  // member, which may be null. Arguments that are text are kept verbatim, even "not json {", and
  // other values are written as compact JSON, so [1] becomes "[1]".
  const std::vector<DetectCase> cases = {
      {"bare object", R"({"name":"f","arguments":{"x":1}})", f_call},
      {"white space around", "\n  {\"arguments\":{\"x\":1},\"name\":\"f\"} \u3000", f_call},
      {"json fence", "```json\n{\"name\":\"f\",\"arguments\":{\"x\":1}}\n```", f_call},
      {"plain fence", "```\n{\"name\":\"f\",\"arguments\":{\"x\":1}}\n```", f_call},
      {"capital JSON fence found by the first brace",
       "```JSON\n{\"name\":\"f\",\"arguments\":{\"x\":1}}\n```", f_call},
      {"prose before", "I will call the tool:\n{\"name\":\"f\",\"arguments\":{\"x\":1}}", f_call},
      {"text after the object", R"({"name":"f","arguments":{"x":1}} and then some {"name":"g"})", f_call},
      {"array with a non-call first", R"([{"foo":1},{"name":"f","arguments":{"x":1}}])",
       "[" + entry(1, "f", R"({"x":1})", 1) + "]"},
      {"three calls",
       R"([{"name":"a","arguments":{}},{"name":"b","arguments":[1]},{"name":"c","arguments":"raw"}])",
       "[" + entry(0, "a", "{}", 1) + "," + entry(1, "b", "[1]", 2) + "," + entry(2, "c", "raw", 3) + "]"},
      {"text arguments verbatim", R"({"name":"f","arguments":"not json {"})",
       "[" + entry(0, "f", "not json {", 1) + "]"},
      {"null arguments", R"({"name":"f","arguments":null})", "[" + entry(0, "f", "null", 1) + "]"},
      {"extra members ignored", R"({"id":"x","type":"function","name":"f","arguments":{"x":1}})", f_call},
      {"braces and quotes inside strings",
       R"(Sure: {"name":"f","arguments":{"code":"if (a) { b(\"}\"); }","q":"\\"}} trailing})",
       "[" + entry(0, "f", R"({"code":"if (a) { b(\"}\"); }","q":"\\"})", 1) + "]"},
      {"no arguments", R"({"name":"f"})", ""},
      {"parameters do not count", R"({"name":"f","parameters":{}})", ""},
      {"name not text", R"({"name":1,"arguments":{}})", ""},
      {"wrapped call not read", R"({"tool_calls":[{"name":"f","arguments":{}}]})", ""},
      {"function wrapper not read", R"({"function":{"name":"f","arguments":{}}})", ""},
      {"first brace is no call", R"(Example {"a":1} then {"name":"f","arguments":{}})", ""},
      {"unbalanced", R"({"name":"f","arguments":{"x":1})", ""},
      {"array without calls", R"([1,{"name":"f"}])", ""},
      {"prose only", "Hello there.", ""},
      {"empty", " \n ", ""},
      {"code sample", "```js\nfunction f() { return 1; }\n```", ""},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id source for each case makes its ids start at 1 again, as the expected text assumes.
    const auto detected = detect_text_tool_calls(c.text, counting_ids());
    if (c.expected.empty()) {
      // The message is built only when the check fails, which is when a value exists, so reading
      // *detected here never touches an empty optional.
      EXPECT_FALSE(detected.has_value()) << compact_json(*detected);
    } else {
      // Must stop the test on failure, since the next line reads the value.
      ASSERT_TRUE(detected.has_value());
      EXPECT_EQ(compact_json(*detected), c.expected);
    }
  }
}

TEST(DetectTextToolCalls, FreshRandomIdsPerCall) {
  // Without the second argument the ids come from the default source, so only their form and their
  // difference can be checked.
  const auto detected =
      detect_text_tool_calls(R"([{"name":"a","arguments":{}},{"name":"b","arguments":{}}])");
  ASSERT_TRUE(detected.has_value());
  const std::regex id_form("call_[0-9a-f]{32}");
  // The conversion to std::string throws if the id is not text, which also fails the test.
  const std::string first = (*detected)[0]["id"];
  const std::string second = (*detected)[1]["id"];
  EXPECT_TRUE(std::regex_match(first, id_form)) << first;
  EXPECT_TRUE(std::regex_match(second, id_form)) << second;
  EXPECT_NE(first, second);
  // "call_" takes 5 characters, and a UUID without hyphens has 8 + 4 digits before its third
  // group, so the nibble is at index 17.
  EXPECT_EQ(first[5 + 12], '4');  // version nibble of a version-4 UUID
}

// The debug data describes the reply as it came in: in the first case it keeps "stop", although
// the repaired reply says "tool_calls".
struct RepairCase {
  const char* name;
  const char* reply;
  std::string expected;
  AgentResponseDebug debug;
};

TEST(RepairTextToolCalls, Cases) {
  const std::string call = "[" + entry(0, "f", R"({"x":1})", 1) + "]";
  // Text parts of array content are joined before detection, so a call split over two parts is
  // found. A repaired choice gets null content and the finish reason "tool_calls", which is added
  // if it was missing. An empty tool_calls array counts as none and is replaced, but one with an
  // entry leaves the reply alone even if the content is a call too. Replies without a usable
  // choice come back unchanged with default debug data.
  const std::vector<RepairCase> cases = {
      {"content is a call",
       R"({"id":"c","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"{\"name\":\"f\",\"arguments\":{\"x\":1}}"}}],"usage":{"total_tokens":3}})",
       R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":)" +
           call + R"(}}],"id":"c","usage":{"total_tokens":3}})",
       {true, true, "stop", R"({"name":"f","arguments":{"x":1}})"}},
      {"array content parts",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"{\"name\":\"f\","},{"type":"text","text":"\"arguments\":{\"x\":1}}"}]}}]})",
       R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":)" + call +
           R"(}}]})",
       {true, true, {}, R"({"name":"f","arguments":{"x":1}})"}},
      {"prose stays",
       R"({"choices":[{"finish_reason":"length","message":{"content":"Hello"}}]})",
       R"({"choices":[{"finish_reason":"length","message":{"content":"Hello"}}]})",
       {false, false, "length", "Hello"}},
      {"name without arguments stays",
       R"({"choices":[{"message":{"content":"{\"name\":\"f\"}"}}]})",
       R"({"choices":[{"message":{"content":"{\"name\":\"f\"}"}}]})",
       {false, false, {}, R"({"name":"f"})"}},
      {"structured calls untouched",
       R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"{\"name\":\"f\",\"arguments\":{}}","tool_calls":[{"id":"x"}]}}]})",
       R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"{\"name\":\"f\",\"arguments\":{}}","tool_calls":[{"id":"x"}]}}]})",
       {true, false, "tool_calls", {}}},
      {"empty tool_calls replaced",
       R"({"choices":[{"message":{"content":"{\"name\":\"f\",\"arguments\":{\"x\":1}}","tool_calls":[]}}]})",
       R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":)" + call +
           R"(}}]})",
       {true, true, {}, R"({"name":"f","arguments":{"x":1}})"}},
      {"no choices", R"({"id":"x"})", R"({"id":"x"})", {}},
      {"empty choices", R"({"choices":[]})", R"({"choices":[]})", {}},
      {"no message",
       R"({"choices":[{"finish_reason":"stop","delta":{}}]})",
       R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
       {false, false, "stop", {}}},
      {"not an object", R"([1])", R"([1])", {}},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repaired = repair_text_tool_calls(Json::parse(c.reply), counting_ids());
    // The expected text is parsed and written again, so its spacing cannot cause a difference.
    EXPECT_EQ(compact_json(repaired.reply), compact_json(Json::parse(c.expected)));
    EXPECT_EQ(repaired.debug, c.debug);
  }
}

TEST(RepairTextToolCalls, LongContentPreviewIsCut) {
  const std::string text(300, 'a');
  // The additional pair of braces makes choices an array holding one object; with one pair fewer
  // it would become an object itself. No id source is needed, as plain text gives no call.
  const auto repaired = repair_text_tool_calls(Json{{"choices", {{{"message", {{"content", text}}}}}}});
  ASSERT_TRUE(repaired.debug.content_preview.has_value());
  // The limit applies to the text alone: of 300 characters 200 stay, and the ellipsis comes on
  // top.
  EXPECT_EQ(*repaired.debug.content_preview, std::string(200, 'a') + "\u2026");
}

struct CollapseCase {
  const char* name;
  const char* body;
  const char* expected;
};

TEST(CollapseChatStream, Cases) {
  // Content is joined over all chunks, but tool_calls is replaced by the last one seen, not
  // merged: the id "a" of the earlier chunk is lost. Once tool_calls has appeared, even as null,
  // the content becomes null. The finish reason is "stop" unless a non-empty one arrives. A last
  // line without a line feed is still read, and an empty body gives a complete reply with empty
  // content.
  const std::vector<CollapseCase> cases = {
      {"halves of a word",
       "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":null}]}\n\ndata: [DONE]\n\n",
       R"({"choices":[{"finish_reason":"stop","message":{"content":"Hello","role":"assistant"}}]})"},
      {"length finish, empty finish ignored",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"length\"}]}\r\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"\"}]}",
       R"({"choices":[{"finish_reason":"length","message":{"content":"a","role":"assistant"}}]})"},
      {"last tool_calls wins",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\",\"tool_calls\":[{\"index\":0,\"id\":\"a\"}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{}\"}}]},"
       "\"finish_reason\":\"tool_calls\"}]}\n",
       R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}"},"index":0}]}}]})"},
      {"null tool_calls kept", "data: {\"choices\":[{\"delta\":{\"content\":\"x\",\"tool_calls\":null}}]}\n",
       R"({"choices":[{"finish_reason":"stop","message":{"content":null,"role":"assistant","tool_calls":null}}]})"},
      {"noise ignored, raw chunk lines read",
       ": comment\n\nevent: x\ndata: not json\ndata:[DONE]\n"
       "{\"choices\":[{\"delta\":{\"content\":\"raw\"}}]}\n{\"other\":1}\ndata: {\"usage\":{}}\n",
       R"({"choices":[{"finish_reason":"stop","message":{"content":"raw","role":"assistant"}}]})"},
      {"empty body", "",
       R"({"choices":[{"finish_reason":"stop","message":{"content":"","role":"assistant"}}]})"},
  };
  for (const CollapseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_json(collapse_chat_stream(c.body)), compact_json(Json::parse(c.expected)));
  }
}

}  // namespace
}  // namespace zurera
