// The LLM server routes over a real socket against fake Ollama and
// OpenAI-compatible servers: add with a key, select, attach, detach, edit,
// remove, the stored credentials, and the refusals with their texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/client_config_json.hpp"
#include "config/membership_ops.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/client_api_fixture.hpp"
#include "peer/tests/support/run_coroutine.hpp"
#include "platform/core/console.hpp"
#include "tx_db/server_secrets.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeLlmKind;
using test::FakeLlmServer;

// Drives the server routes through call() and compares several views of each outcome: the returned
// list, the saved configuration, the credential store, the live registry and the requests the fake
// servers recorded. Tests that need a prepared configuration start the API with it first; the
// others begin with a request. The add, attach, detach, edit, remove and credential routes answer
// with the server list, which servers() checks and unpacks, so a test can go from one step to the
// next by the id it read from the first reply.
class ServerRoutesTest : public test::ClientApiFixture {
 protected:
  // The two fakes offer one model each, under different names, so the names in local_model_names()
  // show which of the two servers is attached.
  ServerRoutesTest() {
    ollama_.set_models({{.name = "llama3:8b"}});
    openai_.set_models({{.name = "gpt-local"}});
  }

  // A registered peer in a cluster: an attach completes its setup.
  void start_registered() {
    // Identity and membership are both set before start(), because the attach test expects setup
    // to become complete. The select test has neither and expects it to stay incomplete. The
    // membership comes from a default lobby answer, as a test needs some cluster here and not a
    // particular one.
    ClientConfig config;
    config.peer_id = "0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11";
    config.service_id = "4a1d2c3b-0000-4000-8000-000000000001";
    config.clusters.push_back(cluster_membership_from_lobby(ClusterResponse{}, std::nullopt));
    start(config);
  }

  // The status and type checks do not stop the test, so a refusal is first reported with its body;
  // json::parse then throws on its plain text. A JSON object without the "servers" key yields
  // null, whose size is 0.
  json servers(const test::RawReply& reply) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    return json::parse(reply.body)["servers"];
  }

  // Returns the raw text instead of a parsed configuration, so a test can search it for a secret
  // or compare it byte for byte. A file that cannot be opened gives an empty text.
  std::string config_text() {
    std::ifstream in(dir_.path() / "client_config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Asks the store itself, so it still answers for a server that no longer appears in the list. A
  // failed query counts as "no key", like a query that finds none. The coroutine reads its
  // captures through the lambda object, which lives until the end of the statement, so run() has
  // to complete it before returning.
  bool has_api_key(const std::string& id) {
    bool found = false;
    test::run([&]() -> boost::asio::awaitable<void> {
      auto has = co_await tx_db_has_api_key(state_->tx_db, id);
      found = has && *has;
    }());
    return found;
  }

  FakeLlmServer ollama_{FakeLlmKind::ollama};
  FakeLlmServer openai_{FakeLlmKind::openai};
};

// Follows one entry through its whole life. Adding leaves it detached, attaching connects it and
// completes the setup, detaching keeps the entry but drops its models, and removing takes the
// stored key along.
TEST_F(ServerRoutesTest, AKeyedServerIsAddedWithItsKeyAttachedDetachedAndRemoved) {
  start_registered();
  // The key is demanded before the add, because adding already runs a health check against the
  // server. With a wrong key that check ends in 502, as the refusals test shows.
  openai_.require_key("sk-secret");
  // The kind is in mixed case and the URL ends in two slashes on purpose: the stored entry must
  // read "vllm" and the bare base URL, as checked below.
  const std::string body =
      R"({"kind":"vLLM","url":")" + openai_.base_url() + R"(//","label":"gpu box","api_key":"sk-secret"})";
  auto list = servers(call("POST", "/api/client/llm/servers", body));
  // Stops the test here when the list has another size, since the next lines index entry 0.
  ASSERT_EQ(list.size(), 1u);
  const auto server = list[0];
  const std::string id = server["id"];
  EXPECT_EQ(server["kind"], "vllm");
  EXPECT_EQ(server["url"], openai_.base_url());
  EXPECT_EQ(server["label"], "gpu box");
  EXPECT_EQ(server["source"], "manual");
  EXPECT_EQ(server["attached"], false);
  // The two flags are independent: a key given with the add sets the first and leaves the second
  // false.
  EXPECT_EQ(server["has_api_key"], true);
  EXPECT_EQ(server["has_admin_token"], false);
  // The key is only in the store, never in the configuration file.
  EXPECT_EQ(config_text().find("sk-secret"), std::string::npos);
  // Finding the id shows that the file was read and holds the entry. Without this, an empty text
  // would also satisfy the check that the key is absent.
  EXPECT_NE(config_text().find(id), std::string::npos);
  // An add alone does not complete the setup, so no start message is sent yet; the count goes to 1
  // with the attach below.
  EXPECT_EQ(start_messages(), 0u);

  list = servers(call("POST", "/api/client/llm/servers/" + id + "/attach"));
  EXPECT_EQ(list[0]["attached"], true);
  EXPECT_EQ(list[0]["connected"], true);
  EXPECT_EQ(list[0]["order"], 0);
  EXPECT_EQ(list[0]["model_count"], 1);
  EXPECT_EQ(local_model_names(), std::vector<std::string>{"gpt-local"});
  // Completion is kept in the saved file and in a live flag, and the attach has to set both.
  EXPECT_TRUE(saved().setup_complete);
  EXPECT_TRUE(state_->setup_complete->load());
  EXPECT_EQ(start_messages(), 1u);
  // The attached backend carries the stored key.
  const auto requests = openai_.requests();
  // Guards back(), which is undefined on an empty list.
  ASSERT_FALSE(requests.empty());
  // The attach request had no body, so the key in this header can only have come from the store.
  EXPECT_EQ(requests.back().headers.get("Authorization").value_or(""), "Bearer sk-secret");

  // Read just before the detach, so the increase checked below belongs to that step and not to the
  // attach.
  const auto generation = state_->catalog_generation->load();
  list = servers(call("POST", "/api/client/llm/servers/" + id + "/detach"));
  EXPECT_EQ(list[0]["attached"], false);
  EXPECT_EQ(list[0]["connected"], false);
  EXPECT_TRUE(local_model_names().empty());
  EXPECT_EQ(state_->llm_registry->attached_server_count(), 0u);
  EXPECT_GT(state_->catalog_generation->load(), generation);
  // Detaching keeps the entry in the file with its flag cleared; it takes the DELETE below to drop
  // it.
  EXPECT_FALSE(saved().llm_servers[0].attached);

  list = servers(call("DELETE", "/api/client/llm/servers/" + id));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(saved().llm_servers.empty());
  // The entry is gone from the list, so its has_api_key flag can no longer be read and the store
  // is asked directly.
  EXPECT_FALSE(has_api_key(id));
}

// Select stores and attaches in one call and marks the entry "scan", where the add route writes
// "manual". Kind and URL are normalised before the search for a known entry: "OLLAMA" with a
// trailing slash and "ollama" without one are the same server.
TEST_F(ServerRoutesTest, SelectStoresAttachesAndFindsTheSameServerAgain) {
  const std::string url = ollama_.base_url();
  auto reply = call("POST", "/api/client/llm/select", R"({"kind":"OLLAMA","url":")" + url + R"(/"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Comparing the whole text pins the key order as well as the normalised kind and URL.
  EXPECT_EQ(reply.body, R"({"ok":true,"backend":"ollama","url":")" + url + R"("})");
  auto file = saved();
  ASSERT_EQ(file.llm_servers.size(), 1u);
  EXPECT_EQ(file.llm_servers[0].source, "scan");
  EXPECT_TRUE(file.llm_servers[0].attached);
  EXPECT_FALSE(file.setup_complete);  // no identity, no cluster
  // The server is attached, but the start message depends on the completed setup, which is missing
  // here.
  EXPECT_EQ(start_messages(), 0u);
  EXPECT_EQ(local_model_names(), std::vector<std::string>{"llama3:8b"});

  // The same kind and URL: the stored entry again, not a second one.
  ASSERT_EQ(call("POST", "/api/client/llm/select", R"({"kind":"ollama","url":")" + url + R"("})").status,
            200u);
  // The file and the listing route are both counted, so a duplicate in either one would show.
  EXPECT_EQ(saved().llm_servers.size(), 1u);
  EXPECT_EQ(servers(call("GET", "/api/client/llm/servers")).size(), 1u);
}

// The order number is given out at the attach, not at the add. The server added second is attached
// first, so a list sorted by order differs from the order of adding.
TEST_F(ServerRoutesTest, SecondServerTakesTheNextOrderAndTheListIsSortedByIt) {
  servers(
      call("POST", "/api/client/llm/servers", R"({"kind":"ollama","url":")" + ollama_.base_url() + R"("})"));
  auto second = servers(
      call("POST", "/api/client/llm/servers", R"({"kind":"openai","url":")" + openai_.base_url() + R"("})"));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["order"], 0);  // added, not attached: the same order
  EXPECT_EQ(second[1]["order"], 0);
  // Both entries still share order 0, so their place in the list says nothing reliable; the ids
  // are picked by kind.
  const std::string ollama_id = second[0]["kind"] == "ollama" ? second[0]["id"] : second[1]["id"];
  const std::string openai_id = second[0]["kind"] == "openai" ? second[0]["id"] : second[1]["id"];
  // The openai server attaches first and gets order 0; the ollama server follows with order 1 and
  // moves behind it.
  servers(call("POST", "/api/client/llm/servers/" + openai_id + "/attach"));
  const auto list = servers(call("POST", "/api/client/llm/servers/" + ollama_id + "/attach"));
  EXPECT_EQ(list[0]["id"], openai_id);
  EXPECT_EQ(list[1]["id"], ollama_id);
  EXPECT_EQ(list[1]["order"], 1);
  EXPECT_EQ(local_model_names().size(), 2u);
}

// The flag has to change in three places together: the reply, the saved file and the registry's
// entry.
TEST_F(ServerRoutesTest, EditSwitchesTheAdvertisementFlag) {
  auto list = servers(
      call("POST", "/api/client/llm/servers", R"({"kind":"ollama","url":")" + ollama_.base_url() + R"("})"));
  const std::string id = list[0]["id"];
  // Attached before the edit, so the registry read further down finds an entry under this id; at()
  // fails on an unknown one.
  servers(call("POST", "/api/client/llm/servers/" + id + "/attach"));
  list = servers(call("PATCH", "/api/client/llm/servers/" + id, R"({"advertise_to_cluster":false})"));
  EXPECT_EQ(list[0]["advertise_to_cluster"], false);
  EXPECT_FALSE(saved().llm_servers[0].advertise_to_cluster);
  // The registry's copy of the entry follows.
  const bool registered_flag = state_->llm_registry->read(
      [&](const LlmRegistryState& s) { return s.servers.at(id).entry.advertise_to_cluster; });
  EXPECT_FALSE(registered_flag);
  // null and an empty object change nothing.
  list = servers(call("PATCH", "/api/client/llm/servers/" + id, R"({"advertise_to_cluster":null})"));
  // The flag is false from the edit above, so a null that reset it to true would show here.
  EXPECT_EQ(list[0]["advertise_to_cluster"], false);
  list = servers(call("PATCH", "/api/client/llm/servers/" + id, "{}"));
  EXPECT_EQ(list[0]["advertise_to_cluster"], false);
}

// Writes both credentials and clears them again while the configuration file must stay the same
// byte for byte. The entries are put straight into the configuration, unattached, and the
// credential routes work on them as they are.
TEST_F(ServerRoutesTest, CredentialsLiveOnlyInTheStore) {
  ClientConfig config;
  LlmServerEntry cell;
  cell.id = "cell";
  // The mixed case matters: the admin token is accepted for this kind below, while the refusals
  // test names it in lower case, so the comparison ignores case.
  cell.kind = "Devavizid-Urod";
  cell.url = "http://127.0.0.1:9";
  LlmServerEntry plain;
  plain.id = "plain";
  plain.kind = "ollama";
  plain.url = ollama_.base_url();
  // The list indices used below follow this order: cell is entry 0 and plain is entry 1.
  config.llm_servers = {cell, plain};
  start(config);
  // Writes the file, so that the text taken next is a real baseline to compare with.
  ASSERT_TRUE(save_client_config(config));
  const std::string before = config_text();

  // A key of blanks is a key; it is stored as given.
  auto list = servers(call("PUT", "/api/client/llm/servers/plain/api-key", R"({"api_key":"   "})"));
  EXPECT_EQ(list[1]["has_api_key"], true);
  EXPECT_TRUE(has_api_key("plain"));
  list = servers(call("PUT", "/api/client/llm/servers/cell/admin-token", R"({"admin_token":"adm"})"));
  EXPECT_EQ(list[0]["has_admin_token"], true);
  EXPECT_EQ(config_text(), before);

  // Null, the empty text and an empty object all clear.
  for (const char* clear : {R"({"api_key":null})", R"({"api_key":""})", "{}"}) {
    // A key is stored again before each clearing form. Otherwise the second and third form would
    // pass with nothing left to clear.
    ASSERT_EQ(call("PUT", "/api/client/llm/servers/plain/api-key", R"({"api_key":"k"})").status, 200u);
    list = servers(call("PUT", "/api/client/llm/servers/plain/api-key", clear));
    EXPECT_EQ(list[1]["has_api_key"], false) << clear;
  }
  list = servers(call("PUT", "/api/client/llm/servers/cell/admin-token", R"({"admin_token":null})"));
  EXPECT_EQ(list[0]["has_admin_token"], false);
  EXPECT_EQ(config_text(), before);
}

// The server accepts the attach without a key and demands "k2" only afterwards. Storing the key
// must reach the attached backend without a detach and a new attach.
TEST_F(ServerRoutesTest, AnAttachedServerTakesANewKeyAtOnce) {
  auto list = servers(
      call("POST", "/api/client/llm/servers", R"({"kind":"openai","url":")" + openai_.base_url() + R"("})"));
  const std::string id = list[0]["id"];
  servers(call("POST", "/api/client/llm/servers/" + id + "/attach"));
  openai_.require_key("k2");
  servers(call("PUT", "/api/client/llm/servers/" + id + "/api-key", R"({"api_key":"k2"})"));
  // The newest request carries the new key, which shows that storing it made the backend contact
  // the server again.
  EXPECT_EQ(openai_.requests().back().headers.get("Authorization").value_or(""), "Bearer k2");
  // The model is still listed, so the attachment outlived the change of key.
  EXPECT_EQ(local_model_names(), std::vector<std::string>{"gpt-local"});
}

// A secret that cannot be deleted gives a warning on stderr, not a refusal: the entry still leaves
// the list and the file.
TEST_F(ServerRoutesTest, RemovingAServerWhoseSecretsCannotBeDeletedSaysSo) {
  auto list = servers(call("POST", "/api/client/llm/servers",
                           R"({"kind":"ollama","url":")" + ollama_.base_url() + R"(","api_key":"k"})"));
  const std::string id = list[0]["id"];
  // Another hand takes the secret tables away from the store.
  sqlite3* raw = nullptr;
  // Opens a second connection to the same database file, beside the one the API holds.
  ASSERT_EQ(sqlite3_open((dir_.path() / "tx.db").c_str(), &raw), SQLITE_OK);
  // The table names start with a digit, so SQL needs them in double quotes.
  ASSERT_EQ(sqlite3_exec(raw, R"(DROP TABLE "4_1_server_id"; DROP TABLE "8_1_server_id";)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // Closed before the DELETE request, so this connection cannot hold up the store.
  sqlite3_close(raw);

  testing::internal::CaptureStderr();
  const auto reply = call("DELETE", "/api/client/llm/servers/" + id);
  // Console output still pending has to be written before the capture ends, or the warnings could
  // be missing from the text.
  platform::core::console::flush();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(servers(reply).empty());
  EXPECT_TRUE(saved().llm_servers.empty());
  // Both warnings are expected, so a failure on the first secret must not skip the second. The
  // admin token is tried even though this server was added without one.
  EXPECT_NE(err.find("⚠️ Stored API key of removed LLM server " + id + " could not be deleted: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("⚠️ Stored admin token of removed LLM server " + id + " could not be deleted: "),
            std::string::npos)
      << err;
}

// An attach waits for the server's answer, and that wait must not lock out other changes to the
// configuration. The test hangs the check, saves a setting meanwhile, then lets the check fail.
TEST_F(ServerRoutesTest, AHealthCheckInProgressHoldsNoWriterOfTheConfiguration) {
  auto list = servers(
      call("POST", "/api/client/llm/servers", R"({"kind":"ollama","url":")" + ollama_.base_url() + R"("})"));
  const std::string id = list[0]["id"];
  test::FakeReply hung;
  hung.hang = true;
  ollama_.fail_path("/api/tags", hung);
  // The add has already made requests, so the wait below counts from here.
  const std::size_t before = ollama_.requests().size();
  test::RawReply attached;
  // The attach call blocks until it is answered, so it gets its own thread; its reply is read
  // after the join.
  std::thread attaching([&] { attached = call("POST", "/api/client/llm/servers/" + id + "/attach"); });
  // Once one more request has arrived, the attach is known to be waiting for the server, and the
  // settings call below really overlaps it.
  ASSERT_TRUE(ollama_.http().wait_for_requests(before + 1, std::chrono::seconds(5)));

  // While the server keeps the attach waiting, another route changes and saves the configuration.
  EXPECT_EQ(call("PUT", "/api/client/settings", R"({"allow_unattested_peers":true})").status, 200u);
  EXPECT_TRUE(saved().allow_unattested_peers);
  // The check is still unanswered, so the settings were saved during the attach and not after it.
  EXPECT_EQ(ollama_.http().replies_in_flight(), 1u);

  ollama_.http().stop();  // the hung check fails
  attaching.join();
  EXPECT_EQ(attached.status, 502u);
  // The failed attach changed nothing, and left the other route's change alone.
  const auto file = saved();
  EXPECT_TRUE(file.allow_unattested_peers);
  EXPECT_FALSE(file.llm_servers[0].attached);
}

// Runs a table of refused requests against one running API, so whatever a case stores is there for
// the cases after it.
TEST_F(ServerRoutesTest, RefusalsAnswerTheirTexts) {
  ClientConfig config;
  LlmServerEntry stored;
  stored.id = "s1";
  stored.kind = "ollama";
  stored.url = ollama_.base_url();
  config.llm_servers = {stored};
  start(config);
  // Set down, this server answers 503 to the health check; the keyed one below answers 401 to a
  // wrong key.
  test::FakeLlmServer down(FakeLlmKind::ollama);
  down.set_down(true);
  test::FakeLlmServer keyed(FakeLlmKind::openai);
  keyed.require_key("right");
  // An unfinished JSON object that ends in a comma; each case that uses it appends its remaining
  // fields and the closing brace.
  const std::string custom = R"({"kind":"CustomEndpoint","url":")" + openai_.base_url() + R"(",)";

  // The texts and codes for an unknown id differ by route: attach gives 502, detach 400, edit 404
  // with a capital "Server", and api-key 404 in lower case. "S1" is unknown although "s1" is
  // stored, because ids are matched with their case.
  const struct {
    const char* method;
    std::string target;
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {"POST", "/api/client/llm/servers", custom + R"("models":[]})", 400,
       "custom endpoint requires at least one model"},
      {"POST", "/api/client/llm/servers", custom + R"("models":[{"id":"a"},{"id":"  "}]})", 400,
       "each custom model must have a non-empty id"},
      {"POST", "/api/client/llm/servers", custom + R"("models":[{"id":"a"}],"api_type":"responses"})", 400,
       "unsupported apiType 'responses': only chat-completions is supported"},
      {"POST", "/api/client/llm/servers", R"({"kind":"ollama","url":")" + down.base_url() + R"("})", 502,
       "Health check failed: Ollama returned status 503 Service Unavailable"},
      {"POST", "/api/client/llm/servers",
       R"({"kind":"openai","url":")" + keyed.base_url() + R"(","api_key":"wrong"})", 502,
       "Health check failed: Server returned status 401 Unauthorized"},
      {"POST", "/api/client/llm/select", R"({"kind":"ollama","url":")" + down.base_url() + R"("})", 502,
       "Health check failed: Ollama returned status 503 Service Unavailable"},
      // A custom endpoint passes the check but has no models to attach.
      {"POST", "/api/client/llm/select", custom + R"("x":1})", 502,
       "custom endpoint requires at least one model"},
      {"POST", "/api/client/llm/servers", R"({"url":"http://x"})", 422, ""},
      {"POST", "/api/client/llm/servers/S1/attach", "", 502, "server not found"},
      {"POST", "/api/client/llm/servers/nope/detach", "", 400, "server not found"},
      {"PATCH", "/api/client/llm/servers/nope", "{}", 404, "Server not found"},
      {"PUT", "/api/client/llm/servers/nope/api-key", "{}", 404, "server not found"},
      {"PUT", "/api/client/llm/servers/s1/admin-token", "{}", 400,
       "admin token is only supported for devavizid-urod servers"},
      {"PUT", "/api/client/llm/servers/s1/api-key", R"({"api_key":5})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << reply.body;
    // An empty text marks the 422 cases, where just the status and the content type are checked.
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text) << c.target;
    }
    if (c.status != 200) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.target;
    }
  }
  // The select of the custom endpoint stored it, unattached; nothing else was added.
  const auto file = saved();
  // One entry is the stored "s1"; the other is the custom endpoint.
  ASSERT_EQ(file.llm_servers.size(), 2u);
  // The request said "CustomEndpoint"; the stored kind is the short form.
  EXPECT_EQ(file.llm_servers[1].kind, "custom");
  EXPECT_FALSE(file.llm_servers[1].attached);
  // After all these failures the configuration in memory and the one on disk must still serialise
  // to the same text.
  EXPECT_EQ(write_client_config(shared_->snapshot()), write_client_config(file));
}

}  // namespace
}  // namespace zurera
