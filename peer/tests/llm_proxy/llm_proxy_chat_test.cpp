// The OpenAI-compatible routes of the local port over real sockets: local
// servers (fakes of Ollama and an OpenAI-compatible server), the peer network
// through a fake manager, the model list and the error replies.
#include <gtest/gtest.h>

// Designated initialisers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <thread>

#include "llm_proxy/chat_handler.hpp"
#include "peer/tests/support/proxy_fixture.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/sse_events.hpp"
#include "peer/tests/support/stdout_capture.hpp"
#include "peer/tests/support/streamed_post.hpp"
#include "peer/tests/support/tcp_states.hpp"
#include "platform/json/json_scan.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using nlohmann::json;
using test::FakeProxyManager;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Sends one request with a client of its own and blocks until the whole body is there. An HTTP
// error status is an ordinary reply for the caller to check; only a failed exchange throws, which
// ends the test instead of passing on an empty reply.
Reply send_to(test::ProxyFixture& fx, const std::string& method, const std::string& path,
              const std::string& body) {
  auto client = *http::Client::create();
  http::ClientRequest req{method, fx.base_url() + path, {{"Content-Type", "application/json"}}, body, {}};
  auto sent = fx.runtime.block_on(client.send(std::move(req)));
  if (!sent) throw std::runtime_error(sent.error());
  return {sent->status, std::string(sent->headers.get("content-type").value_or("")), sent->body};
}

// GoogleTest builds a new object for each test, so servers stopped, paths made to fail and
// settings changed in one test do not reach the next.
class ProxyChatTest : public ::testing::Test {
 protected:
  Reply request(const std::string& method, const std::string& path, const std::string& body = "") {
    return send_to(fx, method, path, body);
  }
  Reply post(const std::string& path, const json& body) { return request("POST", path, body.dump()); }
  std::vector<LocalTransactionView> transactions_when(std::size_t count) {
    return fx.transactions_when(count);
  }

  test::ProxyFixture fx;
};

json chat_body(const std::string& model, bool stream, bool tools) {
  json body = {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", stream}};
  if (tools) {
    const json tool = {{"type", "function"},
                       {"function", {{"name", "get_weather"}, {"parameters", {{"type", "object"}}}}}};
    // json::array fixes the type: with bare braces the library itself decides between array and
    // object from what the list holds.
    body["tools"] = json::array({tool});
  }
  return body;
}

// Joins the text deltas of a stream. The end marker is a JSON text and not an object, and some
// chunks have an empty list of choices, so both must be skipped before the first choice is read.
std::string streamed_text(const std::vector<json>& events) {
  std::string text;
  for (const json& e : events) {
    if (!e.is_object() || !e.contains("choices") || e["choices"].empty()) continue;
    const json& delta = e["choices"][0]["delta"];
    // A delta may lack content or hold null there, as with a role or a tool call.
    if (delta.contains("content") && delta["content"].is_string())
      text += delta["content"].get<std::string>();
  }
  return text;
}

TEST_F(ProxyChatTest, LocalServersAnswerWholeAndStreamedWithAndWithoutTools) {
  struct Case {
    std::string model;
    bool stream;
    bool tools;
  };
  const Case cases[] = {{"gpt-local", false, false},   {"gpt-local", true, false},
                        {"gpt-local", false, true},    {"gpt-local", true, true},
                        {"llama-local", false, false}, {"llama-local", true, true}};
  // Both counters hold what should have been recorded so far, so each pass checks the earlier rows
  // again along with its own.
  std::size_t recorded = 0;
  std::map<std::string, long> per_model;
  for (const Case& c : cases) {
    const std::string name = c.model + (c.stream ? " streamed" : " whole") + (c.tools ? " with tools" : "");
    const Reply reply = post("/v1/chat/completions", chat_body(c.model, c.stream, c.tools));
    ASSERT_EQ(reply.status, 200u) << name << ": " << reply.body;
    if (c.stream) {
      EXPECT_EQ(reply.content_type, "text/event-stream") << name;
      const auto events = test::sse_data_events(reply.body);
      // One marker in total and in last place: a marker passed on from the server must not be
      // joined by a second one from the proxy.
      EXPECT_EQ(std::count(events.begin(), events.end(), json("[DONE]")), 1) << name;
      EXPECT_EQ(events.back(), "[DONE]") << name;
      if (c.tools) {
        EXPECT_NE(reply.body.find(R"("name":"get_weather")"), std::string::npos) << name;
      } else {
        EXPECT_EQ(streamed_text(events), "hello") << name;
      }
    } else {
      EXPECT_EQ(reply.content_type, "application/json") << name;
      const json message = json::parse(reply.body)["choices"][0]["message"];
      if (c.tools) {
        EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "get_weather") << name;
      } else {
        EXPECT_EQ(message["content"], "hello") << name;
      }
    }
    // The two fakes serve different models, so the model name alone must have led the request to
    // the right one. The last request seen is the one just sent.
    auto& server = c.model == "gpt-local" ? fx.openai : fx.ollama;
    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, "/v1/chat/completions") << name;
    EXPECT_EQ(json::parse(seen.back().body)["model"], c.model) << name;

    // Each reply adds exactly one row. The count is raised first, so the call asks for the row of
    // this very request.
    const auto rows = transactions_when(++recorded);
    ASSERT_EQ(rows.size(), recorded) << name;
    ++per_model[c.model];
    // All models seen so far are counted, not just the current one, so a row booked under the
    // wrong model fails. After the six cases there are four for gpt-local and two for llama-local.
    for (const auto& [model, count] : per_model) {
      EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.model == model; }),
                count)
          << name;
    }
  }
  // Every reply carried the same usage.
  for (const auto& row : fx.transactions()) {
    EXPECT_EQ(row.role, "local");
    EXPECT_EQ(row.consumer_peer_id, test::kFixturePeerId);
    EXPECT_EQ(row.total_tokens, test::kFakePromptTokens + test::kFakeCompletionTokens);
  }
  // The agent debug route shows the last request.
  const json debug = json::parse(request("GET", "/debug/agent").body);
  // These values belong to the last entry of the case table, so reordering the table changes what
  // is expected here.
  EXPECT_EQ(debug["request"]["model"], "llama-local");
  EXPECT_EQ(debug["request"]["stream"], true);
}

// Each relayed event ends with exactly one blank line, however the server
// framed its own events.
TEST_F(ProxyChatTest, StreamedEventsAreFramedByOneBlankLine) {
  const std::string a = R"({"choices":[{"delta":{"content":"hel"},"index":0}],"id":"c1"})";
  const std::string b = R"({"choices":[{"delta":{"content":"lo"},"index":0}],"id":"c1"})";
  // The one expected text for each case below, compared byte by byte. It ends with the marker even
  // where the server sent none, so the proxy has to add it.
  const std::string framed = "data: " + a + "\n\ndata: " + b + "\n\ndata: [DONE]\n\n";
  // The hard cases are an event whose blank line arrives in a later piece, surplus blank lines, a
  // line holding only a space, and a last event that the server never closed with a blank line.
  // None may lose an event or produce an empty one.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"LF", {"data: " + a + "\n\n", "data: " + b + "\n\n", "data: [DONE]\n\n"}},
      {"CRLF", {"data: " + a + "\r\n\r\ndata: " + b + "\r\n\r\ndata: [DONE]\r\n\r\n"}},
      {"no final newline", {"data: " + a + "\n\ndata: " + b + "\n\ndata: [DONE]"}},
      {"no end marker", {"data: " + a + "\n\ndata: " + b}},
      {"blank lines in pieces of their own",
       {"data: " + a + "\n", "\n", "\r\n\ndata: " + b + "\n \n", "data: [DONE]\n\n"}},
  };
  for (const auto& c : cases) {
    fx.openai.set_chat_pieces(c.pieces);
    const Reply chat = post("/v1/chat/completions", chat_body("gpt-local", true, false));
    EXPECT_EQ(chat.body, framed) << c.name;
    const Reply responses =
        post("/v1/responses", json{{"model", "gpt-local"}, {"input", "hi"}, {"stream", true}});
    // These events are translated, so their text differs from the server's and only the framing is
    // checked: the marker is closed properly, and three line feeds in a row, which would mean a
    // surplus blank line, occur nowhere.
    EXPECT_TRUE(responses.body.ends_with("\n\ndata: [DONE]\n\n")) << c.name << ": " << responses.body;
    EXPECT_EQ(responses.body.find("\n\n\n"), std::string::npos) << c.name << ": " << responses.body;
  }
}

TEST_F(ProxyChatTest, ToolCallWrittenAsTextIsRepaired) {
  // The fake makes no proper tool call and instead writes the call as JSON in its message text, as
  // some models do.
  fx.openai.set_tool_call(std::nullopt);
  fx.openai.set_reply_text(R"({"name": "get_weather", "arguments": {"city": "Oslo"}})");
  const json reply = json::parse(post("/v1/chat/completions", chat_body("gpt-local", false, true)).body);
  const json& choice = reply["choices"][0];
  // The whole choice has to change, not just gain a call: the finish reason becomes "tool_calls",
  // and the text is set to null so the client does not also show the JSON as an answer.
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_TRUE(choice["message"]["content"].is_null());
  const json& call = choice["message"]["tool_calls"][0];
  EXPECT_EQ(call["function"]["name"], "get_weather");
  // In the OpenAI format the arguments are a text that itself contains JSON, hence the second
  // parse.
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), (json{{"city", "Oslo"}}));
  EXPECT_TRUE(call["id"].get<std::string>().starts_with("call_"));
  // The proxy makes up the id, since the text had none: "call_" with 5 characters and 32 more.
  EXPECT_EQ(call["id"].get<std::string>().size(), 37u);
}

TEST_F(ProxyChatTest, ResponsesRequestsGetResponsesReplies) {
  const Reply whole = post("/v1/responses", json{{"model", "gpt-local"}, {"input", "hi"}});
  ASSERT_EQ(whole.status, 200u) << whole.body;
  const json object = json::parse(whole.body);
  EXPECT_EQ(object["object"], "response");
  EXPECT_EQ(object["output"][0]["content"][0]["text"], "hello");
  // The server was asked for a chat completion.
  EXPECT_TRUE(json::parse(fx.openai.requests().back().body).contains("messages"));

  const Reply streamed =
      post("/v1/responses", json{{"model", "gpt-local"}, {"input", "hi"}, {"stream", true}});
  const auto events = test::sse_data_events(streamed.body);
  // Guards the index two from the end used below; the end marker takes the last place, so the
  // completed event is the one before it.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["type"], "response.created");
  EXPECT_EQ(events[events.size() - 2]["type"], "response.completed");
  // The closing event repeats the whole answer, so a client can ignore the deltas and read the
  // text here.
  EXPECT_EQ(events[events.size() - 2]["response"]["output"][0]["content"][0]["text"], "hello");
}

TEST_F(ProxyChatTest, ErrorRepliesCarryTheirFixedTexts) {
  // Only the server of gpt-local refuses. The later parts of this test use llama-local, whose
  // server still answers.
  fx.openai.fail_path("/v1/chat/completions", test::FakeReply::json(429, json{{"error", "slow down"}}));
  struct Case {
    const char* name;
    json body;
    unsigned status;
    std::string text;
  };
  // The array does contain a model, but the request itself must be the object that names it.
  // "nope" is known to nobody, whereas only-cluster is advertised but has no running manager, so
  // the two 502 replies differ in text. The server's refusal keeps its own status and body even
  // though a stream was asked for.
  const Case cases[] = {
      {"no model", json{{"messages", json::array()}}, 400, "model is required"},
      {"model not a text", json{{"model", 7}}, 400, "model is required"},
      {"a JSON text", json("just words"), 400, "model is required"},
      {"a JSON array", json::array({{{"model", "gpt-local"}}}), 400, "model is required"},
      {"nobody has it", chat_body("nope", false, false), 502,
       "No network advertises model nope for p2p_mode Both"},
      {"manager not running", chat_body("only-cluster", false, false), 502,
       "Failed to route remote proxy request"},
      {"server refuses", chat_body("gpt-local", true, false), 429, R"({"error":"slow down"})"},
  };
  for (const char* path : {"/v1/chat/completions", "/v1/responses"}) {
    for (const Case& c : cases) {
      const Reply reply = post(path, c.body);
      EXPECT_EQ(reply.status, c.status) << path << " " << c.name;
      EXPECT_EQ(reply.body, c.text) << path << " " << c.name;
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << path << " " << c.name;
    }
  }
  EXPECT_EQ(request("POST", "/v1/chat/completions", "{\"model\":\"\xFF\"}").status, 400u);

  // Without finished setup, local models and the model list are refused with 503.
  fx.state->setup_complete->store(false);
  const Reply before_setup = post("/v1/chat/completions", chat_body("llama-local", false, false));
  EXPECT_EQ(before_setup.status, 503u);
  EXPECT_EQ(before_setup.body, "Setup not complete — open the web UI at /");
  // A model only the network holds does not wait for setup.
  EXPECT_EQ(post("/v1/chat/completions", chat_body("remote-chat", false, false)).status, 200u);
  EXPECT_EQ(request("GET", "/v1/models").status, 503u);
  fx.state->setup_complete->store(true);

  // The swarm advertises remote-chat, so limiting the scope to clusters leaves nobody who has it.
  // The change takes effect without a restart, and the text names the new mode.
  fx.config->update([](ClientConfig& config) { config.p2p_mode = NetworkScope::cluster; });
  EXPECT_EQ(post("/v1/chat/completions", chat_body("remote-chat", false, false)).body,
            "No network advertises model remote-chat for p2p_mode Cluster");

  // Comes last because it cannot be undone here. Only the start of the message is fixed, as the
  // rest depends on the transport error.
  fx.ollama.http().stop();
  const Reply unreachable = post("/v1/chat/completions", chat_body("llama-local", false, false));
  EXPECT_EQ(unreachable.status, 502u);
  EXPECT_TRUE(unreachable.body.starts_with("Failed to reach LLM backend: ")) << unreachable.body;
  // No reply, no usage.
  EXPECT_TRUE(fx.transactions().empty());
}

// What the server receives is the normalised request written once, compact,
// members in key order, numbers as they came.
TEST_F(ProxyChatTest, ServerReceivesTheNormalisedRequestInCompactForm) {
  // In the first case the seed is the largest unsigned 64-bit number, which a detour through a
  // double would alter, and 1.0 must not become 1. The role "developer" turns into "system", and
  // escapes become plain UTF-8. In the second, input items that are not messages become user
  // messages holding their JSON, which is why "hi" keeps its quotes; "store" and the schema's
  // "title" disappear, and the function gets an empty description.
  const struct {
    const char* path;
    std::string body;
    std::string sent;
  } cases[] = {
      {"/v1/chat/completions",
       R"( { "stream" : false , "model" : "gpt-local", "temperature" : 0.5, "n" : 1.0, "seed" : 18446744073709551615,
             "messages" : [ { "role" : "developer", "content" : "caf\u00e9 \ud83d\ude00 \"q\"" } ] } )",
       R"({"messages":[{"content":"café 😀 \"q\"","role":"system"}],"model":"gpt-local","n":1.0,)"
       R"("seed":18446744073709551615,"stream":false,"temperature":0.5})"},
      {"/v1/responses",
       R"({"model":"gpt-local","input":[{"type":"function_call_output","call_id":"c1","output":"42"},"hi"],"store":true,
           "tools":[{"type":"function","name":"f","parameters":{"title":"T","type":"object"}}],"stream":false})",
       R"({"messages":[{"content":"{\"call_id\":\"c1\",\"output\":\"42\",\"type\":\"function_call_output\"}","role":"user"},)"
       R"({"content":"\"hi\"","role":"user"}],"model":"gpt-local","stream":false,)"
       R"("tools":[{"function":{"description":"","name":"f","parameters":{"type":"object"}},"type":"function"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request("POST", c.path, c.body).status, 200u) << c.path;
    ASSERT_FALSE(fx.openai.requests().empty());
    EXPECT_EQ(fx.openai.requests().back().body, c.sent) << c.path;
  }
}

TEST_F(ProxyChatTest, UnparsableBodiesAreRefusedWithTheReason) {
  // One level more than allowed, and closed properly, so that depth is the only fault in it.
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"empty", "", "Request body is empty: a JSON object is expected"},
      {"white space", " \r\n\t", "Request body is empty: a JSON object is expected"},
      {"cut short", R"({"model":"gpt-local","messages":[)",
       "Request body is not valid JSON: unexpected end at byte 33"},
      {"bad character", R"({"model":gpt-local})",
       "Request body is not valid JSON: unexpected character at byte 9"},
      {"two documents", "{}{}", "Request body is not valid JSON: unexpected character at byte 2"},
      {"NUL after a document", std::string("{}\0{}", 5),
       "Request body is not valid JSON: unexpected character at byte 2"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "Request body is not valid JSON: unexpected character at byte 0"},
      {"nested too deep", deep, "Request body nests deeper than 128 levels"},
      {"not UTF-8", "{\"model\":\"\xFF\"}",
       "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index 10"},
  };
  // Taken before the loop so that the check after it can show that no refused body was sent on to
  // a server; the manager's empty command list shows the same for the network.
  const std::size_t seen_before = fx.openai.requests().size() + fx.ollama.requests().size();
  for (const char* path : {"/v1/chat/completions", "/v1/responses"}) {
    for (const auto& c : cases) {
      const Reply reply = request("POST", path, c.body);
      EXPECT_EQ(reply.status, 400u) << path << " " << c.name;
      EXPECT_EQ(reply.body, c.text) << path << " " << c.name;
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << path << " " << c.name;
    }
  }
  EXPECT_EQ(fx.openai.requests().size() + fx.ollama.requests().size(), seen_before);
  EXPECT_TRUE(fx.manager.commands().empty());
  // As deep as allowed: a request like any other (here one without a model).
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // The reply about the model proves that the body passed the parser: it is valid JSON, only not
  // an object with a model.
  EXPECT_EQ(request("POST", "/v1/chat/completions", deepest).body, "model is required");
}

// A client that leaves in the middle of a stream whose server has gone
// silent: the proxy ends the upstream exchange at once and closes its side of
// the client's connection, rather than holding both until the server speaks.
TEST_F(ProxyChatTest, ClientThatLeavesASilentStreamFreesBothSockets) {
  // The server sends this event at once and schedules the same one again an hour later, so in
  // between nothing from its side can make the proxy notice that the client is gone.
  const std::string first = R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}],"id":"c1"})"
                            "\n\n";
  fx.openai.http().on(
      "POST", "/v1/chat/completions",
      test::FakeReply::chunked(200, "text/event-stream", {{first}, {first, std::chrono::hours(1)}}));
  namespace asio = boost::asio;
  {
    asio::io_context io;
    // A bare socket is used because the test has to drop the connection halfway through a reply,
    // which the usual helper, waiting for the whole body, cannot do.
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), fx.port()});
    const std::string body = chat_body("gpt-local", true, false).dump();
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string seen;
    // Leaving only after the first event ensures that the stream is under way; otherwise the test
    // might merely cover a client that goes before the reply starts.
    while (seen.find("data:") == std::string::npos) {
      char piece[4096];
      seen.append(piece, socket.read_some(asio::buffer(piece)));
    }
    ASSERT_EQ(fx.openai.http().replies_in_flight(), 1u);
  }  // the client leaves

  bool freed = false;
  // The proxy needs a moment to notice, so the state is polled for at most 500 times 10 ms, about
  // five seconds. A socket in CLOSE_WAIT is one whose other end has closed while its own side has
  // not, which is what a forgotten client connection looks like.
  for (int i = 0; i < 500 && !freed; ++i) {
    freed = fx.openai.http().replies_in_flight() == 0 &&
            test::tcp_sockets_in_state(fx.port(), test::kTcpCloseWait) == 0;
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both conditions are checked again one by one, so a failure says which of the two sockets was
  // kept.
  EXPECT_EQ(fx.openai.http().replies_in_flight(), 0u) << "the upstream exchange is still open";
  EXPECT_EQ(test::tcp_sockets_in_state(fx.port(), test::kTcpCloseWait), 0u)
      << "the client's socket is left half-closed";
}

TEST_F(ProxyChatTest, NetworkModelsGoToTheManagerOfTheirSwarm) {
  const Reply streamed = post("/v1/chat/completions", chat_body("remote-chat", true, false));
  ASSERT_EQ(streamed.status, 200u);
  EXPECT_EQ(streamed.content_type, "text/event-stream");
  const auto events = test::sse_data_events(streamed.body);
  EXPECT_EQ(streamed_text(events), FakeProxyManager::kReplyText);
  EXPECT_EQ(std::count(events.begin(), events.end(), json("[DONE]")), 1);

  // The client uses the Responses route, but the peer is sent a chat completion, as the second
  // command's path shows below. The answer is translated back on this side.
  const Reply whole = post("/v1/responses", json{{"model", "remote-chat"}, {"input", "hi"}});
  ASSERT_EQ(whole.status, 200u) << whole.body;
  EXPECT_EQ(json::parse(whole.body)["output"][0]["content"][0]["text"], FakeProxyManager::kReplyText);

  const auto commands = fx.manager.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].model, "remote-chat");
  EXPECT_EQ(commands[0].path, "/v1/chat/completions");
  EXPECT_EQ(commands[1].path, "/v1/chat/completions");
  // The request is addressed to the swarm that advertises the model. Cluster and peer stay empty,
  // so no particular peer is demanded.
  EXPECT_EQ(commands[0].swarm_id, SwarmId("swarm-1"));
  EXPECT_EQ(commands[0].cluster_id, std::nullopt);
  EXPECT_EQ(commands[0].peer_id, std::nullopt);
  EXPECT_EQ(commands[0].body["stream"], true);
  // The client did not ask for this; the proxy adds it so that the stream reports its usage.
  EXPECT_EQ(commands[0].body["stream_options"]["include_usage"], true);
  // Requests the network served are not recorded as local usage.
  EXPECT_TRUE(fx.transactions().empty());
}

TEST_F(ProxyChatTest, NetworkFailuresReachTheClient) {
  const Reply whole_error = post("/v1/chat/completions", chat_body("remote-error", false, false));
  EXPECT_EQ(whole_error.status, 502u);
  EXPECT_EQ(whole_error.body, FakeProxyManager::kErrorText);

  // Streamed: the error is one event whose JSON holds the text as it was.
  const Reply streamed_error = post("/v1/chat/completions", chat_body("remote-error", true, false));
  EXPECT_EQ(streamed_error.status, 200u);
  const auto events = test::sse_data_events(streamed_error.body);
  // The list also holds the end marker, which is a text; contains simply gives false for anything
  // that is not an object.
  const auto error =
      std::find_if(events.begin(), events.end(), [](const json& e) { return e.contains("error"); });
  ASSERT_NE(error, events.end()) << streamed_error.body;
  EXPECT_EQ((*error)["error"], FakeProxyManager::kErrorText);
  // Nothing the peer wrote became an event of its own.
  for (const json& e : events) EXPECT_FALSE(e.is_object() && e.contains("injected")) << streamed_error.body;
  // A failed remote stream still ends with the marker, unlike the silent one below.
  EXPECT_EQ(std::count(events.begin(), events.end(), json("[DONE]")), 1);

  const Reply whole_silent = post("/v1/chat/completions", chat_body("remote-silent", false, false));
  EXPECT_EQ(whole_silent.status, 502u);
  EXPECT_EQ(whole_silent.body, kRemoteReplyTimeoutText);
  // No chat event came: the error, and no end marker after it.
  const Reply streamed_silent = post("/v1/chat/completions", chat_body("remote-silent", true, false));
  EXPECT_EQ(streamed_silent.body,
            std::string(R"(data: {"error":"Timed out waiting for the remote peer's reply"})") + "\n\n");
}

TEST_F(ProxyChatTest, ModelListJoinsLocalAndNetworkModels) {
  const Reply reply = request("GET", "/v1/models");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  const json list = json::parse(reply.body);
  EXPECT_EQ(list["object"], "list");
  std::vector<std::string> ids;
  for (const json& m : list["data"]) ids.push_back(m["id"]);
  // Models of local servers come first and those of the networks follow. Models that cannot be
  // used just now, such as remote-silent, are listed all the same.
  EXPECT_EQ(ids, (std::vector<std::string>{"llama-local", "gpt-local", "only-cluster", "remote-chat",
                                           "remote-error", "remote-silent", "remote-unserved"}));
  const json& data = list["data"];
  // For a local model the owner is the kind of its server; for a network model it is the sort of
  // network that offers it.
  EXPECT_EQ(data[0]["owned_by"], "ollama");
  EXPECT_EQ(data[1]["owned_by"], "vllm");
  EXPECT_EQ(data[1]["_source_kind"], "vllm");
  EXPECT_EQ(data[2]["owned_by"], "cluster");
  EXPECT_EQ(data[3]["owned_by"], "swarm");
  EXPECT_EQ(data[3]["name"], "remote-chat");
  for (const json& m : data) EXPECT_EQ(m["created"], 0);

  // Hiding works on local and network models alike and applies from the next request.
  fx.config->update([](ClientConfig& config) { config.hidden_models = {"llama-local", "remote-error"}; });
  const json hidden = json::parse(request("GET", "/v1/models").body);
  ids.clear();
  for (const json& m : hidden["data"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt-local", "only-cluster", "remote-chat", "remote-silent",
                                           "remote-unserved"}));
}

// The loaded state that the health monitor published last wins over the
// registry's own copy, on the first listed model of that name only.
TEST_F(ProxyChatTest, ModelListTakesThePublishedLoadedState) {
  const json loaded_on_gpu = {{"loaded", true}, {"processor", "gpu"}};
  // The catalogue is optional and is dereferenced below, so its presence must be certain first.
  ASSERT_TRUE(
      fx.peer_state->with([](const PeerStateRecord& peer) { return peer.local_catalog.has_value(); }));
  fx.peer_state->with([&](PeerStateRecord& peer) {
    for (json& entry : peer.local_catalog->entries) {
      if (entry["name"] == "gpt-local") entry["_status"] = loaded_on_gpu;
    }
    // A network entry of the same name and without a status: it must neither appear as a second
    // gpt-local nor replace the published state.
    peer.network_catalog.push_back(json{{"name", "gpt-local"}, {"_swarm_id", "swarm-9"}});
  });
  const json list = json::parse(request("GET", "/v1/models").body);
  std::vector<json> statuses;
  for (const json& m : list["data"]) {
    // A missing status is gathered as null instead of being skipped, so the count is the number of
    // entries with this name.
    if (m["id"] == "gpt-local") statuses.push_back(m.value("_status", json()));
  }
  ASSERT_EQ(statuses.size(), 1u) << list.dump();
  EXPECT_EQ(statuses[0], loaded_on_gpu);
}

// The proxy's environment is read when its context is built: variables set
// then count, later changes do not. The configuration is read per request.
class ProxyStartEnvTest : public ::testing::Test {
 protected:
  Reply post(const std::string& path, const json& body) { return send_to(fx, "POST", path, body.dump()); }
  // The options of the request the server saw last, or null if it had none. At least one request
  // must have reached it before.
  json sent_options() { return json::parse(fx.openai.requests().back().body).value("options", json()); }

  // The order of these members matters: C++ constructs them as declared, so the variables are in
  // place before the fixture builds the proxy that reads them.
  test::ScopedEnv redact_{"ZURERA_REDACT_LOGS", "True"};
  test::ScopedEnv num_ctx_{"ZURERA_DEFAULT_NUM_CTX", "4096"};
  test::ScopedEnv num_predict_{"ZURERA_DEFAULT_NUM_PREDICT", std::nullopt};
  test::ProxyFixture fx;
};

TEST_F(ProxyStartEnvTest, EnvironmentIsReadOnceAtStart) {
  // Set after the fixture was built, so none of these three values may show up below.
  test::ScopedEnv later_redact("ZURERA_REDACT_LOGS", "0");
  test::ScopedEnv later_ctx("ZURERA_DEFAULT_NUM_CTX", "8");
  test::ScopedEnv later_predict("ZURERA_DEFAULT_NUM_PREDICT", "9");
  ASSERT_EQ(post("/v1/chat/completions", chat_body("gpt-local", false, false)).status, 200u);
  // Only num_ctx is there: num_predict was unset at the start, and the 9 set later is not picked
  // up.
  EXPECT_EQ(sent_options(), (json{{"num_ctx", 4096}}));
  // The configuration wins over the environment: 2048 replaces 4096, and num_predict now appears.
  // No restart is needed for this half.
  fx.config->update([](ClientConfig& config) {
    config.default_num_ctx = 2048;
    config.default_num_predict = 100;
  });
  ASSERT_EQ(post("/v1/chat/completions", chat_body("gpt-local", false, false)).status, 200u);
  EXPECT_EQ(sent_options(), (json{{"num_ctx", 2048}, {"num_predict", 100}}));

  test::TempDir dir;
  const auto out = dir / "out.txt";
  {
    // The block ends the capture before the file is read, and keeps other output of the test out
    // of it.
    test::StdoutToFile capture(out);
    EXPECT_EQ(post("/v1/chat/completions", chat_body("remote-chat", false, false)).status, 200u);
  }
  const std::string lines = test::read_file(out);
  EXPECT_NE(lines.find("🌐 Routing agent request to remote peer for model=remote-chat (payload redacted)\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("🔀 Remote proxy for model=remote-chat via Swarm (payload redacted)\n"),
            std::string::npos)
      << lines;
}

// The attached servers may stay silent for one second: before their reply
// head, and inside their reply body.
class ProxyUpstreamTimeoutTest : public ::testing::Test {
 protected:
  // Unlike send_to, this also reports how the stream ended, which is needed to tell a finished
  // reply from one that was cut.
  test::StreamedReply post_streamed(const std::string& path, const json& body) {
    return fx.runtime.block_on(test::post_streamed(fx.base_url() + path, body.dump()));
  }

  // Declared ahead of the fixture so that the limits are set before its proxy is built. One second
  // each gives the 1000 ms in the messages below.
  test::ScopedEnv first_byte_{"ZURERA_LLM_FIRST_BYTE_TIMEOUT_SECS", "1"};
  test::ScopedEnv idle_{"ZURERA_LLM_IDLE_TIMEOUT_SECS", "1"};
  test::ProxyFixture fx;
};

TEST_F(ProxyUpstreamTimeoutTest, SilentServerIsAGatewayTimeout) {
  const std::string event = R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}],"id":"c1"})";
  // Two kinds of silence, one for each limit: this server never sends a reply head, while the next
  // one sends a head and one event and then stops.
  test::FakeReply never_answers;
  never_answers.hang = true;
  test::FakeReply stops = test::FakeReply::chunked(200, "text/event-stream", {{event + "\n\n"}});
  stops.hang = true;
  const std::string no_head = "Timed out waiting for LLM backend: timeout: no reply head within 1000 ms";
  const std::string no_body = "Timed out waiting for LLM backend: timeout: no body bytes for 1000 ms";
  const struct {
    const char* name;
    test::FakeReply reply;
    bool stream;
    std::string text;
  } cases[] = {
      {"no reply head, whole", never_answers, false, no_head},
      {"no reply head, streamed", never_answers, true, no_head},
      {"body stops, whole", stops, false, no_body},
  };
  for (const auto& c : cases) {
    fx.openai.fail_path("/v1/chat/completions", c.reply);
    const Reply reply =
        send_to(fx, "POST", "/v1/chat/completions", chat_body("gpt-local", c.stream, false).dump());
    EXPECT_EQ(reply.status, 504u) << c.name;
    EXPECT_EQ(reply.body, c.text) << c.name;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.name;
  }

  // A stream under way gets the time-out as an error event, then is cut
  // short like any stream its server breaks.
  fx.openai.fail_path("/v1/chat/completions", stops);
  const test::StreamedReply streamed =
      post_streamed("/v1/chat/completions", chat_body("gpt-local", true, false));
  EXPECT_EQ(streamed.status, 200u);
  // The event that had arrived is passed on first. No end marker follows the error, so a client
  // cannot take the stream for complete.
  EXPECT_EQ(streamed.body, event + "\n\ndata: {\"error\":\"" + no_body + "\"}\n\n");
  EXPECT_NE(streamed.ending, "end");

  // None of them was usage; the next reply is recorded as ever.
  EXPECT_TRUE(fx.transactions().empty());
  // Uses the other server, as the first one is still set to hang.
  EXPECT_EQ(send_to(fx, "POST", "/v1/chat/completions", chat_body("llama-local", true, false).dump()).status,
            200u);
  EXPECT_EQ(fx.transactions_when(1).size(), 1u);
}

TEST(ChatHandlerParts, CustomEndpointUrls) {
  // The doubled slash at the end of the base must not show up in any of the addresses below.
  CustomBackend backend{.base_url = "http://h:1/base//", .client = *http::Client::create()};
  backend.models = {CustomModelEntry{.id = "rooted", .url = "/chat"},
                    CustomModelEntry{.id = "relative", .url = "v2/chat"},
                    CustomModelEntry{.id = "absolute", .url = "https://other/x"},
                    CustomModelEntry{.id = "twice"},
                    CustomModelEntry{.id = "twice", .url = "/second"},
                    CustomModelEntry{.id = "empty", .url = ""}};
  // A model's own URL is joined to the whole base, path included, with or without a leading slash;
  // only one with a scheme replaces the base. Of two models with the same id the first counts, and
  // as it has no URL, "twice" gets the default path rather than "/second". An empty URL and an
  // unknown model get the default too.
  const std::pair<const char*, const char*> cases[] = {
      {"rooted", "http://h:1/base/chat"},
      {"relative", "http://h:1/base/v2/chat"},
      {"absolute", "https://other/x"},
      {"twice", "http://h:1/base/v1/chat/completions"},
      {"empty", "http://h:1/base/v1/chat/completions"},
      {"unknown", "http://h:1/base/v1/chat/completions"},
  };
  for (const auto& [model, url] : cases) EXPECT_EQ(backend_chat_url(backend, model), url) << model;
}

// A reply collected as text may be a JSON document, a series of events or neither. White space
// around a document is ignored, and text that is none of these gives null rather than an
// exception.
TEST(ChatHandlerParts, CollectedRepliesParseAsOneCompletion) {
  EXPECT_EQ(parse_collected_reply("  {\"a\":1}  "), (json{{"a", 1}}));
  EXPECT_TRUE(parse_collected_reply("plain words").is_null());
  const json collapsed = parse_collected_reply(
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"},\"index\":0}]}\ndata: [DONE]\n");
  EXPECT_EQ(collapsed["choices"][0]["message"]["content"], "hi");
  // No chunk named a finish reason, so "stop" is filled in when the events are folded into one
  // message.
  EXPECT_EQ(collapsed["choices"][0]["finish_reason"], "stop");
  // A single chunk that arrives as plain JSON, without "data:", also has its delta turned into a
  // message, even though it lacks an index.
  const json raw_chunk = parse_collected_reply(R"({"choices":[{"delta":{"content":"x"}}]})");
  EXPECT_EQ(raw_chunk["choices"][0]["message"]["content"], "x");
}

}  // namespace
}  // namespace zurera
