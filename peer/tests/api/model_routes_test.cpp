// The model routes over a real socket: load, unload and delete on the fake
// Ollama server that holds the model (and on no other), through an inference
// cell's admin API for a cell's model, hiding and showing models, and the
// chat tab's model list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/client_api_fixture.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::FakeLlmKind;
using test::FakeLlmServer;
using test::FakeReply;

// Exercises the model routes against two fake Ollama servers and one fake OpenAI server, then
// checks which server was asked and with what body. Models are set before a test attaches the
// servers through the public routes, which gives the peer its catalogue. The first Ollama server
// mostly holds nothing relevant, so a request recorded there shows wrong routing. The later tests
// write the catalogues directly into the peer state where they need entries that no fake server
// supplies, and read the saved configuration to confirm what lasts.
class ModelRoutesTest : public test::ClientApiFixture {
 protected:
  ModelRoutesTest() {
    first_.set_models({{.name = "other"}});
    // The capabilities decide the endpoint. Embedding alone goes to the embed call, while
    // completion, even beside embedding, goes to generate. An empty list counts as completion, but
    // a list with just vision fits neither and is refused.
    holder_.set_models({{.name = "chat"},
                        {.name = "embedder", .show = json{{"capabilities", {"embedding"}}}},
                        {.name = "both", .show = json{{"capabilities", {"embedding", "completion"}}}},
                        {.name = "looker", .show = json{{"capabilities", {"vision"}}}},
                        {.name = "unlisted", .show = json{{"capabilities", json::array()}}}});
    openai_.set_models({{.name = "gpt-local"}});
  }

  // Adds and attaches a server through the routes; its id.
  std::string attach(const std::string& kind, const std::string& url) {
    // Adding answers with the whole server list, so the new id is found by its URL. Each fake
    // server has its own address, which keeps the match unique. If none matched, the id would stay
    // empty and the attach check below would fail.
    const auto added =
        call("POST", "/api/client/llm/servers", R"({"kind":")" + kind + R"(","url":")" + url + R"("})");
    EXPECT_EQ(added.status, 200u) << added.body;
    std::string id;
    const json list = json::parse(added.body)["servers"];
    for (const auto& server : list) {
      if (server["url"] == url) id = server["id"];
    }
    EXPECT_EQ(call("POST", "/api/client/llm/servers/" + id + "/attach").status, 200u);
    return id;
  }

  void attach_all() {
    attach("ollama", first_.base_url());
    attach("ollama", holder_.base_url());
    attach("openai", openai_.base_url());
  }

  // The requests a server got on one path.
  static std::vector<test::RecordedRequest> on(const FakeLlmServer& server, const std::string& path) {
    std::vector<test::RecordedRequest> out;
    // Recorded order is kept, so the last element of the result is the newest request on that
    // path.
    for (auto& r : server.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  FakeLlmServer first_{FakeLlmKind::ollama};
  FakeLlmServer holder_{FakeLlmKind::ollama};
  FakeLlmServer openai_{FakeLlmKind::openai};
};

TEST_F(ModelRoutesTest, LoadAndUnloadSendTheExactBodiesToTheHolder) {
  attach_all();
  const struct {
    std::string target;
    std::string path;
    std::string body;
  } cases[] = {
      {"/api/client/models/chat/load", "/api/generate",
       R"({"keep_alive":"30m","model":"chat","prompt":".","stream":false})"},
      {"/api/client/models/chat/unload", "/api/generate",
       R"({"keep_alive":0,"model":"chat","prompt":".","stream":false})"},
      {"/api/client/models/embedder/load", "/api/embed",
       R"({"input":".","keep_alive":"30m","model":"embedder"})"},
      {"/api/client/models/embedder/unload", "/api/embed",
       R"({"input":".","keep_alive":0,"model":"embedder"})"},
      {"/api/client/models/both/load", "/api/generate",
       R"({"keep_alive":"30m","model":"both","prompt":".","stream":false})"},
      // A server that lists no capabilities: a model that completes, as everywhere else.
      {"/api/client/models/unlisted/load", "/api/generate",
       R"({"keep_alive":"30m","model":"unlisted","prompt":".","stream":false})"},
      {"/api/client/models/unlisted/unload", "/api/generate",
       R"({"keep_alive":0,"model":"unlisted","prompt":".","stream":false})"},
  };
  for (const auto& c : cases) {
    // Several cases share a path, so the count is compared with the one just before the call. For
    // /api/generate it goes from 0 to 1 with the first load and to 2 with the unload that follows.
    const auto before = on(holder_, c.path).size();
    const auto reply = call("POST", c.target);
    EXPECT_EQ(reply.status, 204u) << c.target << ": " << reply.body;
    EXPECT_TRUE(reply.body.empty());
    const auto sent = on(holder_, c.path);
    // This has to stop the test on a mismatch, because back() on an empty list would be undefined.
    ASSERT_EQ(sent.size(), before + 1) << c.target;
    // Bodies are compared as text, so key order matters as well as types: loading sends keep_alive
    // as the string "30m", unloading as the number 0, which tells Ollama to drop the model at
    // once.
    EXPECT_EQ(sent.back().body, c.body);
    EXPECT_EQ(sent.back().headers.get("Content-Type").value_or(""), "application/json");
  }
  EXPECT_TRUE(on(first_, "/api/generate").empty());
  EXPECT_TRUE(on(first_, "/api/embed").empty());
}

TEST_F(ModelRoutesTest, DeleteRetriesAsPostAfter405AndTheModelLeavesTheCatalogue) {
  attach_all();
  holder_.allow_delete_method(false);
  // Read before the delete, so that the last check can show that the counter moved on because of
  // it.
  const auto generation = state_->catalog_generation->load();
  const auto reply = call("DELETE", "/api/client/models/chat");
  EXPECT_EQ(reply.status, 204u) << reply.body;
  const auto sent = on(holder_, "/api/delete");
  // The fake refuses the DELETE method, so the route asks a second time with POST. The second body
  // also carries the name under "name", where the first has just "model".
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].body, R"({"model":"chat"})");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].body, R"({"model":"chat","name":"chat"})");
  EXPECT_TRUE(on(first_, "/api/delete").empty());
  // Read straight after the reply without waiting: the catalogue has to be up to date by the time
  // the route answers.
  const auto names = local_model_names();
  EXPECT_EQ(std::ranges::find(names, "chat"), names.end());
  EXPECT_GT(state_->catalog_generation->load(), generation);
}

TEST_F(ModelRoutesTest, RefusalsAndServerErrors) {
  attach_all();
  // These are decided from the catalogue alone. An unknown model, a model on a server of another
  // kind and a model with unsuitable capabilities each get their own text, and all answer 400.
  const struct {
    const char* method;
    std::string target;
    unsigned status;
    std::string text;
  } refusals[] = {
      {"POST", "/api/client/models/ghost/load", 400, "No attached server hosts model 'ghost'"},
      {"DELETE", "/api/client/models/ghost", 400, "No attached server hosts model 'ghost'"},
      {"POST", "/api/client/models/gpt-local/unload", 400,
       "Model 'gpt-local' is on a server that is not an Ollama server"},
      {"DELETE", "/api/client/models/gpt-local", 400,
       "Model 'gpt-local' is on a server that is not an Ollama server"},
      {"POST", "/api/client/models/looker/load", 400,
       "looker is an embedding model — use /api/embed, not chat generation"},
      {"POST", "/api/client/models/looker/unload", 400, "looker does not support generate unload"},
  };
  for (const auto& c : refusals) {
    const auto reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.text);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  // Nothing of that reached a server.
  for (const auto* server : {&first_, &holder_}) {
    EXPECT_TRUE(on(*server, "/api/generate").empty());
    EXPECT_TRUE(on(*server, "/api/delete").empty());
  }

  // From here on the server itself fails. The route turns that into a 502 whose text holds the
  // action, the server's status line and its body.
  holder_.fail_path("/api/generate", FakeReply::text(500, "boom"));
  auto reply = call("POST", "/api/client/models/chat/load");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, "Ollama load failed: 500 Internal Server Error boom");
  holder_.fail_path("/api/embed", FakeReply::text(503, ""));
  reply = call("POST", "/api/client/models/embedder/unload");
  // The server's body is empty here, so the text ends with the space that would have separated it
  // from the status.
  EXPECT_EQ(reply.body, "Ollama embed unload failed: 503 Service Unavailable ");
  holder_.fail_path("/api/delete", FakeReply::text(404, "gone"));
  reply = call("DELETE", "/api/client/models/chat");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, "Ollama delete failed: 404 Not Found gone");
  // Only one request in total also shows that the refused deletes above never got this far. The
  // second attempt with POST is tied to 405.
  EXPECT_EQ(on(holder_, "/api/delete").size(), 1u);  // a 404 is not asked again
}

TEST_F(ModelRoutesTest, ACellsModelGoesThroughItsAdminApi) {
  ClientConfig config;
  LlmServerEntry cell;
  cell.id = "cell-1";
  cell.kind = "devavizid-urod";
  // This differs from the address of the fake admin server below. The actions arrive there all the
  // same, so the route follows the URL in the catalogue entry and not this one.
  cell.url = "http://127.0.0.1:9";
  config.llm_servers = {cell};
  start(config);
  // The token is stored under the server id cell-1, which the catalogue entry names as its source.
  // That link is how the calls below come to carry "Bearer adm".
  ASSERT_EQ(call("PUT", "/api/client/llm/servers/cell-1/admin-token", R"({"admin_token":"adm"})").status,
            200u);
  FakeHttpServer admin;
  admin.set_default(FakeReply::json(200, json{{"ok", true}}));
  first_.set_models({{.name = "m"}});
  // It holds a model of the same name, so the choice must come from the entry's source. Attaching
  // also has to come before put_entries, which replaces the whole local catalogue.
  attach("ollama", first_.base_url());  // an Ollama server that must not be asked

  // The catalogue as a cell listing leaves it; the cell's URL with slashes left over.
  const auto put_entries = [&](bool with_url) {
    json entry{{"name", "m"}, {"_source_kind", "devavizid-urod"}, {"_source_server", "cell-1"}};
    // The paths checked below start with a single slash, so the route has to strip all three
    // before it appends its own path.
    if (with_url) entry["_source_url"] = admin.url() + "///";
    state_->peer_state->with(
        [&](PeerStateRecord& peer) { peer.local_catalog = LocalCatalog{.entries = {entry}}; });
  };
  const struct {
    const char* method;
    std::string target;
    std::string path;
    std::string body;
  } cases[] = {
      {"POST", "/api/client/models/m/load", "/zurera/v1/models/load", R"({"model":"m"})"},
      {"POST", "/api/client/models/m/unload", "/zurera/v1/models/unload", ""},
      {"DELETE", "/api/client/models/m", "/zurera/v1/models/delete", R"({"filename":"m"})"},
  };
  for (const auto& c : cases) {
    // Put back before each action, so that every case starts from the same entry whatever the
    // previous action did to the catalogue.
    put_entries(true);
    const auto reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, 204u) << c.target << ": " << reply.body;
    const auto sent = admin.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.headers.get("Authorization").value_or(""), "Bearer adm");
    // Unload sends no body and therefore no content type either.
    EXPECT_EQ(sent.headers.get("Content-Type").value_or(""), c.body.empty() ? "" : "application/json")
        << c.target;
  }
  EXPECT_TRUE(on(first_, "/api/generate").empty());
  EXPECT_TRUE(on(first_, "/api/delete").empty());

  admin.set_default(FakeReply::text(500, "nope"));
  put_entries(true);
  auto reply = call("POST", "/api/client/models/m/load");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, "Devavizid-urod action failed: 500 Internal Server Error nope");
  // Without a source URL the route refuses with 400; it does not fall back to the URL in the
  // configuration.
  put_entries(false);
  reply = call("POST", "/api/client/models/m/load");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, "Missing devavizid-urod source URL");
}

TEST_F(ModelRoutesTest, VisibilityKeepsOneTrimmedCopyPerName) {
  // The steps build on each other and must stay in this order. " Llama3 " is stored trimmed, and
  // hiding it again adds nothing. "llama3" is a separate name because case counts, so showing
  // "Llama3" leaves it hidden. Showing a name that was not hidden changes nothing.
  const struct {
    std::string body;
    unsigned status;
    std::string reply;
  } steps[] = {
      {R"({"name":" Llama3 ","visible":false})", 200, R"({"hidden_models":["Llama3"]})"},
      {R"({"name":"Llama3","visible":false})", 200, R"({"hidden_models":["Llama3"]})"},
      {R"({"name":"llama3","visible":false})", 200, R"({"hidden_models":["Llama3","llama3"]})"},
      {R"({"name":"Llama3","visible":true})", 200, R"({"hidden_models":["llama3"]})"},
      {R"({"name":"never","visible":true})", 200, R"({"hidden_models":["llama3"]})"},
      {R"({"name":"   ","visible":false})", 400, "name is required"},
      {R"({"name":"x"})", 422, ""},
  };
  for (const auto& s : steps) {
    const auto reply = call("PATCH", "/api/client/models/visibility", s.body);
    EXPECT_EQ(reply.status, s.status) << s.body;
    if (!s.reply.empty()) {
      EXPECT_EQ(reply.body, s.reply) << s.body;
    }
  }
  // The two refused steps at the end left the saved list alone.
  EXPECT_EQ(saved().hidden_models, std::vector<std::string>{"llama3"});
}

TEST_F(ModelRoutesTest, BulkHidingTakesEveryKnownNameOnce) {
  state_->peer_state->with([](PeerStateRecord& peer) {
    // The entries with an empty name or none at all are skipped, and "b", known to both
    // catalogues, is listed once. The result is sorted by character code, so "B" comes before "a".
    peer.local_catalog =
        LocalCatalog{.entries = {json{{"name", "b"}}, json{{"name", ""}}, json{{"id", "x"}}}};
    peer.network_catalog = {json{{"name", "B"}}, json{{"name", "b"}}, json{{"name", "a"}}};
  });
  // Hidden first, yet absent from the bulk result: hiding everything replaces the list with the
  // names known now instead of adding to it.
  ASSERT_EQ(call("PATCH", "/api/client/models/visibility", R"({"name":"gone","visible":false})").status,
            200u);
  auto reply = call("POST", "/api/client/models/visibility/bulk", R"({"visible":false})");
  EXPECT_EQ(reply.body, R"({"hidden_models":["B","a","b"]})");
  EXPECT_EQ(saved().hidden_models, (std::vector<std::string>{"B", "a", "b"}));
  reply = call("POST", "/api/client/models/visibility/bulk", R"({"visible":true})");
  EXPECT_EQ(reply.body, R"({"hidden_models":[]})");
  EXPECT_TRUE(saved().hidden_models.empty());
  EXPECT_EQ(call("POST", "/api/client/models/visibility/bulk", "{}").status, 422u);
}

TEST_F(ModelRoutesTest, ChatModelsNameTheirNetworks) {
  EXPECT_EQ(call("GET", "/api/client/chat/models").body, R"({"models":[]})");
  holder_.set_models({{.name = "chat", .loaded = true},
                      {.name = "embedder", .show = json{{"capabilities", {"embedding"}}}}});
  attach("ollama", holder_.base_url());
  state_->peer_state->with([](PeerStateRecord& peer) {
    // Of two local and four network entries, four remain. The embedding model is left out, and the
    // network's "chat" gives way to the local one of the same name.
    peer.network_catalog = {
        json{{"name", "chat"}, {"_swarm_id", "s-1"}}, json{{"name", "net-a"}, {"_swarm_id", "s-1"}},
        json{{"name", "net-b"}, {"_swarm_id", "s-unknown"}}, json{{"name", "net-c"}, {"_cluster_id", "c-1"}}};
    SwarmStatusView swarm;
    swarm.swarm_id = "s-1";
    swarm.name = "Home swarm";
    peer.swarm_views = {swarm};
    ClusterStatusView cluster;
    cluster.cluster_id = "c-1";
    cluster.name = "";
    peer.cluster_views = {cluster};
  });
  const std::string body = call("GET", "/api/client/chat/models").body;
  // rfind with position 0 tests for a prefix. It pins the key order of the first entry, which
  // parsed JSON would not show.
  EXPECT_EQ(body.rfind(R"({"models":[{"name":"chat","location":"local","source_kind":"ollama",)"
                       R"("source_label":"ollama","loaded":true},)",
                       0),
            0u)
      << body;
  const auto models = json::parse(body)["models"];
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[1]["source_label"], "Home swarm");
  // Whether a network model is loaded is not known here, so the field is null and not false.
  EXPECT_EQ(models[1]["loaded"], nullptr);
  // No swarm view has this id, so the id itself serves as the label.
  EXPECT_EQ(models[2]["source_label"], "s-unknown");
  EXPECT_EQ(models[3]["source_kind"], "cluster");
  EXPECT_EQ(models[3]["source_label"], "c-1");  // an empty display name keeps the id
}

}  // namespace
}  // namespace zurera
