// The Ollama-compatible routes of the local port over real sockets: a fake
// Ollama server ("llama-local"), a fake OpenAI-compatible server ("gpt-local"),
// network models through a fake manager, the fixed error texts, and a strict
// server's refusal of the usage option on every chat route.
#include <gtest/gtest.h>

// Designated initialisers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>

#include "peer/tests/support/proxy_fixture.hpp"
#include "peer/tests/support/sse_events.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using nlohmann::json;

// Sends real HTTP requests to the local port and checks both ends: the status, type and body the
// client gets, and what the fake servers, the fake manager and the usage records saw. Each call
// blocks until its reply is complete, so a test can read the last request a server recorded
// straight afterwards; sending calls in parallel would break that. The fixture is new for each
// test, but inside a test its models, refusals, configuration and setup flag carry over from one
// step to the next, so the order of the steps matters.
struct OllamaReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// The text of an Ollama reply: every line's message content or response.
std::string ollama_text(const std::string& body) {
  std::string text;
  std::size_t from = 0;
  // Serves NDJSON and a single object alike: a last line without a line feed ends at the end of
  // the body, and one with it leaves from at the size, which stops the loop. An empty line in
  // between would make the parse throw.
  while (from < body.size()) {
    std::size_t end = body.find('\n', from);
    if (end == std::string::npos) end = body.size();
    const json line = json::parse(body.substr(from, end - from));
    // Chat lines carry a message and generate lines a response, so one reader covers both routes.
    if (line.contains("message")) text += line["message"]["content"].get<std::string>();
    if (line.contains("response")) text += line["response"].get<std::string>();
    from = end + 1;
  }
  return text;
}

// How many lines of an Ollama chat reply carry no message object.
std::size_t lines_without_message(const std::string& body) {
  std::size_t missing = 0;
  std::size_t from = 0;
  while (from < body.size()) {
    std::size_t end = body.find('\n', from);
    if (end == std::string::npos) end = body.size();
    const json line = json::parse(body.substr(from, end - from));
    // A message that is null or a text counts as missing too, since a client that reads its
    // content would fail on it.
    if (!line.contains("message") || !line["message"].is_object()) ++missing;
    from = end + 1;
  }
  return missing;
}

class OllamaRoutesTest : public ::testing::Test {
 protected:
  // Sends the body exactly as given, which the tests of malformed and passed-on bodies rely on. An
  // HTTP error status comes back as an ordinary reply; a failed exchange throws, because a gtest
  // ASSERT cannot be used in a function that returns a value.
  OllamaReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto client = *http::Client::create();
    http::ClientRequest req{method, fx.base_url() + path, {{"Content-Type", "application/json"}}, body, {}};
    auto sent = fx.runtime.block_on(client.send(std::move(req)));
    if (!sent) throw std::runtime_error(sent.error());
    // A reply without a content type gives an empty text, so the comparison fails in the test
    // instead of here.
    return {sent->status, std::string(sent->headers.get("content-type").value_or("")), sent->body};
  }
  // The JSON is dumped compactly with sorted keys; a test that needs other bytes uses call()
  // directly.
  OllamaReply post(const std::string& path, const json& body) { return call("POST", path, body.dump()); }

  test::ProxyFixture fx;
};

// json::array fixes the outer list as an array of one message; bare braces would leave that to the
// library's guess between array and object.
const json kMessages = json::array({{{"role", "user"}, {"content", "hi"}}});

TEST_F(OllamaRoutesTest, ChatAndGenerateAnswerInOllamaFormFromEitherKindOfServer) {
  struct Case {
    const char* path;
    const char* model;
    bool stream;
    const char* served_at;  // the path the server saw
  };
  // The kind of server that holds the model decides the upstream path: a chat for gpt-local is
  // converted to a chat completion, while llama-local gets the path the client used. Generate
  // appears with llama-local alone, since it needs an Ollama server.
  const Case cases[] = {{"/api/chat", "gpt-local", true, "/v1/chat/completions"},
                        {"/api/chat", "gpt-local", false, "/v1/chat/completions"},
                        {"/api/chat", "llama-local", true, "/api/chat"},
                        {"/api/chat", "llama-local", false, "/api/chat"},
                        {"/api/generate", "llama-local", true, "/api/generate"},
                        {"/api/generate", "llama-local", false, "/api/generate"}};
  std::size_t recorded = 0;
  std::map<std::string, long> per_model;
  for (const Case& c : cases) {
    const std::string name = std::string(c.path) + " " + c.model + (c.stream ? " streamed" : " whole");
    json body = {{"model", c.model}, {"stream", c.stream}};
    // A chat takes a list of messages and a generation takes a prompt. The plain text is wrapped
    // in json so that both arms of the conditional have one type.
    body[std::string(c.path) == "/api/chat" ? "messages" : "prompt"] =
        std::string(c.path) == "/api/chat" ? kMessages : json("hi");
    const OllamaReply reply = post(c.path, body);
    ASSERT_EQ(reply.status, 200u) << name << ": " << reply.body;
    EXPECT_EQ(reply.content_type, c.stream ? "application/x-ndjson" : "application/json") << name;
    EXPECT_EQ(ollama_text(reply.body), "hello") << name;
    // Finds the last line whether or not the body ends with a line feed. For a body of A, line
    // feed, B, line feed, the search starts at index 2, finds the line feed at 1, and the cut
    // starts at B. A body of one line finds nothing, and npos + 1 wraps to 0, which takes the
    // whole body.
    const json last = json::parse(reply.body.substr(reply.body.rfind('\n', reply.body.size() - 2) + 1));
    EXPECT_EQ(last["done"], true) << name;
    EXPECT_EQ(last["model"], c.model) << name;
    EXPECT_EQ(last["eval_count"], test::kFakeCompletionTokens) << name;
    if (std::string(c.path) == "/api/chat") {
      // Clients read every chat line's message, the final one's too.
      EXPECT_EQ(lines_without_message(reply.body), 0u) << name << ": " << reply.body;
      EXPECT_EQ(last.value("message", json()).value("role", ""), "assistant") << name;
    }

    auto& server = std::string(c.model) == "gpt-local" ? fx.openai : fx.ollama;
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.path, c.served_at) << name;
    const json sent = json::parse(seen.body);
    // Parsing and dumping again gives compact text with sorted keys, so byte equality shows that
    // the proxy sent that form.
    EXPECT_EQ(seen.body, sent.dump()) << name << ": forwarded compact with sorted keys";
    EXPECT_EQ(sent["stream"], c.stream) << name;

    ++per_model[c.model];
    std::map<std::string, long> recorded_models;
    // The nth reply must bring the nth row, so a reply recorded twice or not at all shows at its
    // own case. After the third case the counts are two for gpt-local and one for llama-local.
    for (const auto& row : fx.transactions_when(++recorded)) ++recorded_models[row.model];
    EXPECT_EQ(recorded_models, per_model) << name << ": one usage record per reply, under its model";
  }
  for (const auto& row : fx.transactions()) {
    EXPECT_EQ(row.total_tokens, test::kFakePromptTokens + test::kFakeCompletionTokens);
  }
}

// The text of a streamed reply of any chat route: an Ollama chat's lines, a
// chat completion's deltas, a Responses stream's text deltas.
std::string streamed_reply_text(const std::string& path, const std::string& body) {
  if (path == "/api/chat") return ollama_text(body);
  std::string text;
  for (const json& event : test::sse_data_events(body)) {
    // Looking up a member with value() throws on anything but an object, so other events are
    // passed over.
    if (!event.is_object()) continue;
    if (event.value("type", "") == "response.output_text.delta") text += event["delta"].get<std::string>();
    // A chunk that carries just the usage can have an empty list of choices, and taking element 0
    // of that would be undefined.
    if (event.contains("choices") && !event["choices"].empty()) {
      // A delta without content, such as one that only names the role, adds nothing.
      text += event["choices"][0].value("delta", json::object()).value("content", "");
    }
  }
  return text;
}

// A streamed chat asks an OpenAI-compatible server for its usage; a strict
// server that refuses that member by name (OpenAI's 400, or the 422 of a
// FastAPI or axum server) gets the chat once more without it, on every chat
// route of the local port. Only that refusal is retried, and only when the
// option was this peer's own: a client's own option gets the server's answer.
TEST_F(OllamaRoutesTest, AStrictServerGetsStreamedChatsWithoutTheUsageOption) {
  const json usage_asked = {{"include_usage", true}};
  // The length of sent_options is part of the expectation: two entries mean the chat was refused
  // and sent once more without the option, one entry means there was no second attempt. That is
  // how a refusal passed straight to the client is told from one that was retried in vain.
  const struct {
    const char* name;
    const char* path;
    test::FakeRefusal style;
    json extra;  // members of the client's request besides model, messages (or input) and stream
    bool stream;
    unsigned status;
    std::vector<json> sent_options;  // "stream_options" of each request the server saw (null: none)
  } cases[] = {
      {"streamed, 400",
       "/api/chat",
       test::FakeRefusal::openai,
       json::object(),
       true,
       200,
       {usage_asked, json()}},
      {"streamed, 422 FastAPI",
       "/api/chat",
       test::FakeRefusal::pydantic,
       json::object(),
       true,
       200,
       {usage_asked, json()}},
      {"streamed, 422 axum",
       "/api/chat",
       test::FakeRefusal::axum,
       json::object(),
       true,
       200,
       {usage_asked, json()}},
      {"whole", "/api/chat", test::FakeRefusal::pydantic, json::object(), false, 200, {json()}},
      {"client's own option",
       "/api/chat",
       test::FakeRefusal::openai,
       json{{"stream_options", {{"include_usage", false}}}},
       true,
       400,
       {json{{"include_usage", false}}}},
      {"another member refused",
       "/api/chat",
       test::FakeRefusal::pydantic,
       json{{"tools", json::array()}},
       true,
       422,
       {usage_asked}},
      {"chat completion, 422 FastAPI",
       "/v1/chat/completions",
       test::FakeRefusal::pydantic,
       json::object(),
       true,
       200,
       {usage_asked, json()}},
      {"chat completion, 400",
       "/v1/chat/completions",
       test::FakeRefusal::openai,
       json::object(),
       true,
       200,
       {usage_asked, json()}},
      {"chat completion, client's own option",
       "/v1/chat/completions",
       test::FakeRefusal::pydantic,
       json{{"stream_options", usage_asked}},
       true,
       422,
       {usage_asked}},
      {"responses, 422 axum",
       "/v1/responses",
       test::FakeRefusal::axum,
       json::object(),
       true,
       200,
       {usage_asked, json()}},
  };
  for (const auto& c : cases) {
    // Both members are refused in each case, but tools is sent by one case alone. There the
    // refusal does not name the usage option, so dropping the option would not help and the 422
    // goes to the client after a single request.
    fx.openai.refuse_members({"tools", "stream_options"}, c.style);
    // The server keeps the requests of earlier cases, so the comparison below starts from this
    // count.
    const std::size_t before = fx.openai.requests().size();
    json body = c.extra;
    body["model"] = "gpt-local";
    // The Responses route calls its messages input.
    body[std::string(c.path) == "/v1/responses" ? "input" : "messages"] = kMessages;
    body["stream"] = c.stream;
    const OllamaReply reply = post(c.path, body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(c.stream ? streamed_reply_text(c.path, reply.body) : ollama_text(reply.body), "hello")
          << c.name;
    } else if (std::string(c.path) == "/api/chat") {
      // Only this route promises Ollama's error form; the refusals on the other routes are checked
      // by status.
      EXPECT_TRUE(json::parse(reply.body)["error"].is_string()) << c.name << ": " << reply.body;
    }
    const auto seen = fx.openai.requests();
    std::vector<json> options;
    for (std::size_t i = before; i < seen.size(); ++i) {
      const json sent = json::parse(seen[i].body);
      // A request without the option gives null, which is what json() stands for in the table.
      // That keeps it apart from an option that is present but set to false.
      options.push_back(sent.value("stream_options", json()));
    }
    EXPECT_EQ(options, c.sent_options) << c.name;
  }
}

TEST_F(OllamaRoutesTest, NetworkModelsStreamThePeersReplyAsNdjson) {
  const OllamaReply reply =
      post("/api/chat", {{"model", "remote-chat"}, {"messages", kMessages}, {"stream", true}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/x-ndjson");
  // The peer's stream must arrive byte for byte, so a changed line break or key order would fail
  // here.
  EXPECT_EQ(reply.body, test::FakeLlmServer::ndjson_chat("remote-chat", test::FakeProxyManager::kReplyText));
  const auto commands = fx.manager.commands();
  // One client request makes one command to the manager, with no second attempt.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].path, "/api/chat");
  EXPECT_EQ(commands[0].swarm_id, SwarmId("swarm-1"));
  // The client did not ask for the usage; the proxy adds the option to the command it sends to the
  // peer.
  EXPECT_EQ(commands[0].body["stream_options"], (json{{"include_usage", true}}));

  // Asked whole, the peer's one object is the reply, as an Ollama server writes it: no line feed after it.
  const OllamaReply whole =
      post("/api/chat", {{"model", "remote-chat"}, {"messages", kMessages}, {"stream", false}});
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.content_type, "application/json");
  EXPECT_FALSE(whole.body.ends_with("\n")) << whole.body;
  EXPECT_EQ(json::parse(whole.body)["message"]["content"], test::FakeProxyManager::kReplyText);

  // A peer's failure text arrives as one JSON line, escaped.
  const OllamaReply failed = post("/api/generate", {{"model", "remote-error"}, {"prompt", "hi"}});
  // The status is 200 although the peer failed: the request leaves stream out and is answered as a
  // stream, so the failure travels in the body.
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.body, (json{{"error", test::FakeProxyManager::kErrorText}}.dump() + "\n"));

  // No network advertises it; then no manager runs.
  const OllamaReply unknown = post("/api/generate", {{"model", "nope"}, {"prompt", "hi"}});
  // Without a route nothing has been streamed yet, so the failure can still have a status of its
  // own.
  EXPECT_EQ(unknown.status, 502u);
  EXPECT_EQ(unknown.body, "No network advertises model nope for p2p_mode Both");
  fx.manager.stop();
  const OllamaReply unrouted = post("/api/chat", {{"model", "remote-chat"}, {"messages", kMessages}});
  // The model is one that was answered at the start of this test, so the different text comes from
  // the stopped manager and not from an unknown name. The steps above need the manager running,
  // which is why it is stopped last.
  EXPECT_EQ(unrouted.status, 502u);
  EXPECT_EQ(unrouted.body, "Failed to route remote proxy request");
}

TEST_F(OllamaRoutesTest, RefusalsCarryTheirFixedTexts) {
  const std::string setup = "Setup not complete — open the web UI at /";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    unsigned status;
    std::string text;
  };
  // The bodies name models that are attached, so the missing setup is the one reason left to
  // refuse them.
  const Case before_setup[] = {
      {"POST", "/api/chat", R"({"model":"gpt-local"})", 503, setup},
      {"POST", "/api/generate", R"({"model":"llama-local"})", 503, setup},
      {"POST", "/api/embed", R"({"model":"llama-local"})", 503, setup},
      {"POST", "/api/show", R"({"model":"llama-local"})", 503, setup},
      {"DELETE", "/api/delete", R"({"model":"llama-local"})", 503, setup},
      {"GET", "/api/tags", "", 503, setup},
      {"GET", "/api/version", "", 503, setup},
  };
  fx.state->setup_complete->store(false);
  for (const Case& c : before_setup) {
    const OllamaReply reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.text) << c.path;
  }
  // The second table needs setup complete again; the flag is read while the proxy runs, so no
  // restart is needed.
  fx.state->setup_complete->store(true);
  // A model nobody hosts gives 404, one held by a server of the wrong kind 501. A model of the
  // wrong type is not replaced by name in a deletion, which gives 400, while show looks at name
  // first and treats the number 5 as an empty name. The invalid byte is reported at index 10
  // because {"model":" is ten characters long.
  const Case after_setup[] = {
      {"POST", "/api/embed", R"({"model":"nope"})", 404, "No attached server hosts model 'nope'"},
      {"POST", "/v1/embeddings", R"({"model":"nope"})", 404, "No attached server hosts model 'nope'"},
      {"POST", "/api/embed", R"({"model":"gpt-local"})", 501, "This endpoint requires an Ollama backend"},
      {"POST", "/api/pull", R"({"name":"gpt-local"})", 501, "This endpoint requires an Ollama backend"},
      {"POST", "/api/push", R"({"name":"nope"})", 404, "No attached server hosts model 'nope'"},
      {"DELETE", "/api/delete", R"({"model":"gpt-local"})", 501, "This endpoint requires an Ollama backend"},
      {"DELETE", "/api/delete", R"({"model":5,"name":"llama-local"})", 400,
       "No model named: give \"model\" or \"name\""},
      {"POST", "/api/chat", "{\"model\":\"\xFF\"}", 400,
       "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index 10"},
      {"POST", "/api/show", R"({"name":5,"model":"llama-local"})", 404, "No attached server hosts model ''"},
      {"POST", "/api/show", R"({"name":"gone"})", 404, "No attached server hosts model 'gone'"},
  };
  for (const Case& c : after_setup) {
    const OllamaReply reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(reply.body, c.text) << c.path << " " << c.body;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.path;
  }
  // Refused deletions and embeddings never reached a server.
  for (const auto& r : fx.openai.requests()) EXPECT_NE(r.path, "/api/delete");
  for (const auto& r : fx.ollama.requests()) EXPECT_NE(r.path, "/api/delete");
}

// With only an OpenAI-compatible server attached, a generation, which needs an
// Ollama server, is refused saying that none of that kind is attached and
// naming the server that is.
TEST_F(OllamaRoutesTest, AGenerationWithoutAnOllamaServerNamesTheServersAttached) {
  // Taking the entries out of the configuration changes nothing by itself: the registry has to be
  // synchronised from the new snapshot, and the catalogue rebuilt from the registry after that. In
  // another order the route would still see the Ollama server.
  fx.config->update([](ClientConfig& config) {
    std::erase_if(config.llm_servers, [](const LlmServerEntry& entry) { return entry.kind == "ollama"; });
  });
  ASSERT_TRUE(fx.runtime.block_on(sync_llm_registry_api(*fx.state->llm_registry, fx.config->snapshot())));
  (void)fx.runtime.block_on(rebuild_model_catalog(*fx.state->llm_registry, GpuProbeMode::Off));
  // The address is taken from the running fake server, since the text must name the server that is
  // really attached.
  const std::string expected =
      "No LLM servers attached: no Ollama-kind server is attached, and /api/generate "
      "needs one (attached: vllm at " +
      fx.openai.base_url() + ")";
  // One body names no model and the other a model the attached server does host. Both get the same
  // answer, because the kind of server is decisive here and not the model.
  for (const char* body : {R"({"prompt":"hi"})", R"({"model":"gpt-local","prompt":"hi"})"}) {
    const OllamaReply reply = call("POST", "/api/generate", body);
    EXPECT_EQ(reply.status, 503u) << body;
    EXPECT_EQ(reply.body, expected) << body;
  }
}

// An OpenAI-compatible server's refusal of a converted chat reaches the Ollama
// client in Ollama's error form, {"error":"<text>"}: its status, and its
// message when the body is an error object of either kind, else its text.
TEST_F(OllamaRoutesTest, AServersErrorIsAnsweredInOllamasErrorForm) {
  // The text is chosen by the shape of the body: the message of an error object, an error that is
  // itself a text, or else the body as it stands. In the last case {"detail":"broken"} has no
  // error member, so the whole JSON text becomes the string and its quotes are escaped in the
  // reply.
  const struct {
    const char* name;
    test::FakeReply reply;
    std::string text;
  } cases[] = {
      {"plain text", test::FakeReply::text(404, "no such model"), "no such model"},
      {"an OpenAI error object",
       test::FakeReply::json(500,
                             json{{"error", {{"message", "CUDA out of memory"}, {"type", "server_error"}}}}),
       "CUDA out of memory"},
      {"an Ollama error", test::FakeReply::json(503, json{{"error", "server busy"}}), "server busy"},
      {"other JSON", test::FakeReply::json(500, json{{"detail", "broken"}}), R"({"detail":"broken"})"},
  };
  for (const auto& c : cases) {
    fx.openai.fail_path("/v1/chat/completions", c.reply);
    // A client that asked for a stream gets the same single JSON object and the server's status,
    // not an NDJSON line under a 200.
    for (const bool stream : {false, true}) {
      const std::string name = std::string(c.name) + (stream ? ", streamed" : ", whole");
      const OllamaReply reply =
          post("/api/chat", {{"model", "gpt-local"}, {"messages", kMessages}, {"stream", stream}});
      EXPECT_EQ(reply.status, c.reply.status) << name;
      EXPECT_EQ(reply.content_type, "application/json") << name;
      EXPECT_EQ(reply.body, json({{"error", c.text}}).dump()) << name;
    }
  }
}

// The Ollama routes read their body before anything else: one JSON object, or
// a 400 that says what is wrong with it (the texts of the OpenAI routes). A
// body that is refused reaches no server and no peer.
TEST_F(OllamaRoutesTest, BodiesThatAreNotOneJsonObjectAreRefused) {
  // The brackets balance, so this is valid JSON and the depth is the one thing wrong with it. A
  // parser that recursed without a limit could run out of stack here.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The positions count from 0. The body that is cut short is 22 bytes long, so its end is at byte
  // 22; in the other one {"model": takes the bytes 0 to 8 and the bare word begins at 9.
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } bodies[] = {
      {"empty", "", "Request body is empty: a JSON object is expected"},
      {"white space", " \r\n", "Request body is empty: a JSON object is expected"},
      {"cut short", R"({"model":"llama-local")", "Request body is not valid JSON: unexpected end at byte 22"},
      {"bad character", R"({"model":llama})",
       "Request body is not valid JSON: unexpected character at byte 9"},
      {"an array", R"([{"model":"llama-local"}])", "Request body must be a JSON object"},
      {"a text", R"("llama-local")", "Request body must be a JSON object"},
      {"nested 100,000 deep", deep, "Request body nests deeper than 128 levels"},
  };
  // Nine routes with seven bodies each: a new route that reads a JSON object belongs in this list
  // to be held to the same texts.
  const char* routes[] = {"/api/chat",  "/api/client/chat", "/api/generate",
                          "/api/embed", "/api/embeddings",  "/v1/embeddings",
                          "/api/pull",  "/api/push",        "/api/create"};
  // The sum over both servers before the loop, so requests they have already recorded do not count
  // against the refused bodies.
  const std::size_t seen = fx.openai.requests().size() + fx.ollama.requests().size();
  for (const char* route : routes) {
    for (const auto& b : bodies) {
      const OllamaReply reply = call("POST", route, b.body);
      EXPECT_EQ(reply.status, 400u) << route << ", " << b.name;
      EXPECT_EQ(reply.body, b.text) << route << ", " << b.name;
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << route << ", " << b.name;
    }
  }
  EXPECT_EQ(fx.openai.requests().size() + fx.ollama.requests().size(), seen) << "a refused body was sent on";
  // The manager is checked separately, because a body sent to a peer would not show in the counts
  // of the two servers.
  EXPECT_TRUE(fx.manager.commands().empty());
}

TEST_F(OllamaRoutesTest, DeleteActsOnTheHolderWithDeleteThenPost) {
  const OllamaReply deleted = call("DELETE", "/api/delete", R"({"model":"llama-local"})");
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.content_type, "application/json");
  auto seen = fx.ollama.requests().back();
  EXPECT_EQ(seen.method, "DELETE");
  // This server accepts the method, so the body goes out with the one name the client gave.
  EXPECT_EQ(seen.body, R"({"model":"llama-local"})");

  // An older server refuses the method: one POST follows with both names.
  fx.ollama.set_models({test::FakeModel{.name = "llama-local"}});
  // From here on the fake server refuses DELETE, and that stays so for the rest of the test. The
  // model was put back just before, because the first deletion had removed it.
  fx.ollama.allow_delete_method(false);
  const std::size_t before = fx.ollama.requests().size();
  const OllamaReply posted = call("POST", "/api/delete", R"({"name":"llama-local"})");
  EXPECT_EQ(posted.status, 200u);
  const auto requests = fx.ollama.requests();
  // Exactly two more requests, which makes the indexes below valid and rules out a further
  // attempt. The client used POST this time, yet the server still sees DELETE first: the method
  // the client chose does not decide the one tried upstream.
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].method, "DELETE");
  EXPECT_EQ(requests[before + 1].method, "POST");
  // The client sent name alone; the proxy fills in model as well, so a server that reads either
  // one finds it.
  EXPECT_EQ(requests[before + 1].body, R"({"model":"llama-local","name":"llama-local"})");

  // Gone from the server: its 404 comes back as text.
  const OllamaReply again = call("DELETE", "/api/delete", R"({"model":"llama-local"})");
  EXPECT_EQ(again.status, 404u);
  // This wording in an error object is the server's own. The proxy's own 404 is plain text that
  // starts with No attached server hosts model, so the request did reach the server.
  EXPECT_EQ(json::parse(again.body)["error"], "model 'llama-local' not found");
}

TEST_F(OllamaRoutesTest, ShowTagsVersionAndEmbeddingsAnswerFromTheRightPlace) {
  // The Ollama server answers for its own model, and its reply comes back unchanged in content.
  EXPECT_EQ(json::parse(post("/api/show", {{"model", "llama-local"}}).body),
            (json{{"capabilities", {"completion"}}}));
  // The OpenAI-compatible server has no /api/show: its catalogue entry answers.
  const json entry = json::parse(post("/api/show", {{"name", "gpt-local"}}).body);
  EXPECT_EQ(entry["name"], "gpt-local");
  EXPECT_EQ(entry["_source_server"], "oa");
  for (const auto& r : fx.openai.requests()) EXPECT_NE(r.path, "/api/show");
  // No attached server holds this model, so the answer is made up for it and marked by its format.
  const OllamaReply remote = post("/api/show", {{"model", "remote-chat"}});
  EXPECT_EQ(remote.status, 200u);
  EXPECT_EQ(json::parse(remote.body)["details"]["format"], "remote");

  // The change takes effect without a rebuild of the catalogue. Hiding one local and one network
  // model shows that both kinds are filtered.
  fx.config->update([](ClientConfig& config) { config.hidden_models = {"remote-error", "llama-local"}; });
  // The path with a trailing slash must give the same list.
  for (const char* path : {"/api/tags", "/api/tags/"}) {
    const OllamaReply tags = call("GET", path);
    ASSERT_EQ(tags.status, 200u) << path;
    std::vector<std::string> names;
    const json listed = json::parse(tags.body);
    for (const json& m : listed["models"]) names.push_back(m["name"]);
    // The vector comparison fixes the order too: hiding a model removes it and leaves the others
    // in their places.
    EXPECT_EQ(names, (std::vector<std::string>{"gpt-local", "only-cluster", "remote-chat", "remote-silent",
                                               "remote-unserved"}))
        << path;
  }

  EXPECT_EQ(json::parse(call("GET", "/api/version").body), (json{{"version", "0.6.0"}}));

  struct Embedding {
    const char* path;
    const char* model;
    test::FakeLlmKind server;
    const char* served_at;
  };
  // For a server that is not Ollama, /api/embeddings is sent on to /v1/embeddings, while an Ollama
  // server gets the path the client used. There is no row for /api/embed with gpt-local, because
  // that pair is refused with 501.
  const Embedding embeddings[] = {
      {"/api/embed", "llama-local", test::FakeLlmKind::ollama, "/api/embed"},
      {"/api/embeddings", "llama-local", test::FakeLlmKind::ollama, "/api/embeddings"},
      {"/api/embeddings", "gpt-local", test::FakeLlmKind::openai, "/v1/embeddings"},
      {"/v1/embeddings", "gpt-local", test::FakeLlmKind::openai, "/v1/embeddings"}};
  for (const Embedding& e : embeddings) {
    // Written by hand with model before input. A proxy that parsed the body and dumped it again
    // would sort the keys and put input first, so the byte comparison below would catch it.
    const std::string body = R"({"model":")" + std::string(e.model) + R"(","input":"hi"})";
    const OllamaReply reply = call("POST", e.path, body);
    EXPECT_EQ(reply.status, 200u) << e.path << " " << e.model;
    EXPECT_EQ(reply.content_type, "application/json") << e.path;
    const auto seen = (e.server == test::FakeLlmKind::ollama ? fx.ollama : fx.openai).requests().back();
    EXPECT_EQ(seen.path, e.served_at) << e.path << " " << e.model;
    EXPECT_EQ(seen.body, body) << "passed on as received";
  }
}

TEST_F(OllamaRoutesTest, ModelChangesGoToTheHolderOrForANewModelToTheFirstOllamaServer) {
  struct Case {
    const char* path;
    std::string body;
  };
  // No server holds new-model, so pull and create fall back to the first Ollama server; push and
  // the second pull name a model that has a holder. The bodies use both name and model, as either
  // may carry the model's name.
  const Case cases[] = {{"/api/pull", R"({"name":"new-model","stream":false})"},
                        {"/api/create", R"({"model":"new-model","from":"llama-local"})"},
                        {"/api/push", R"({"name":"llama-local"})"},
                        {"/api/pull", R"({"model":"llama-local"})"}};
  for (const Case& c : cases) {
    const OllamaReply reply = call("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 200u) << c.path << " " << c.body;
    // The progress lines of the server, all at once, as JSON.
    EXPECT_EQ(reply.content_type, "application/json") << c.path;
    // Searched for rather than compared, since other progress lines may stand before it.
    EXPECT_NE(reply.body.find(R"({"status":"success"})"), std::string::npos) << c.path;
    const auto seen = fx.ollama.requests().back();
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.body, c.body) << "passed on as received";
  }
}

TEST_F(OllamaRoutesTest, ServerThatIgnoresStreamingIsPassedOnAsJson) {
  const std::string whole = test::FakeLlmServer::whole_chat("gpt-local", "hello", std::nullopt);
  // Despite its name, fail_path serves here to install a fixed reply with status 200: one whole
  // JSON object where a stream was asked for.
  fx.openai.fail_path("/v1/chat/completions", test::FakeReply::text(200, whole, "application/json"));
  const OllamaReply reply =
      post("/api/chat", {{"model", "gpt-local"}, {"messages", kMessages}, {"stream", true}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  // The reply's own content type decides, not the stream flag of the request: a JSON object is not
  // run through the event stream conversion, so the client gets the server's bytes in the server's
  // form.
  EXPECT_EQ(reply.body, whole);
}

}  // namespace
}  // namespace zurera
