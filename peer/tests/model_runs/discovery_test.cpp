// Finding what to run: the scan of local LLM servers over a table of fake
// servers, and the model hub catalogue against a fake hub.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <nlohmann/json.hpp>

#include "llm_backend/server_scan.hpp"
#include "model_runs/hub_catalog.hpp"
#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/run_coroutine.hpp"
#include "peer/tests/support/scoped_env.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeReply;

// Each row gives the reply body, the kinds expected on that port, the Server header and the kind
// that must come out. With an empty body, "uvicorn" gives the first kind in the list, so the order
// of port8000 and port8080 matters. In the fifth row the header "llama" settles nothing and the
// model id decides, giving "tensorrt" although the port's list holds just "lmstudio".
TEST(ServerScan, ClassifiesByHeaderThenListedModelsThenPort) {
  const json empty = json::object();
  const json owned = {{"data", {{{"id", "x"}, {"owned_by", "LocalAI"}}}}};
  const json trt = {{"data", {{{"id", "My-TensorRT-Model"}}}}};
  const std::vector<std::string> port8000{"vllm", "tensorrt"};
  const std::vector<std::string> port8080{"llamacpp", "localai", "tgi"};
  const std::vector<std::tuple<json, std::vector<std::string>, std::optional<std::string>, std::string>>
      cases{
          {empty, port8000, "uvicorn", "vllm"},
          {empty, port8080, "uvicorn", "llamacpp"},
          {empty, {"tgi"}, "text-generation-router", "tgi"},
          {owned, port8080, std::nullopt, "localai"},
          {trt, {"lmstudio"}, "llama", "tensorrt"},
          {empty, {"lmstudio"}, "whatever", "lmstudio"},
      };
  for (const auto& [body, kinds, header, kind] : cases)
    EXPECT_EQ(classify_scanned_server(body, kinds, header), kind);
}

TEST(ServerScan, ListsAnsweringServersFastestFirstAndDropsSlowOrBrokenOnes) {
  test::FakeLlmServer ollama{test::FakeLlmKind::ollama};
  test::FakeHttpServer vllm;
  // The body lists two models, which is where the count of 2 comes from. The 60 ms delay puts this
  // server behind the undelayed Ollama fake and gives its latency a known lower bound.
  FakeReply models = FakeReply::json(200, json{{"data", {{{"id", "a"}}, {{"id", "b"}}}}});
  models.headers.set("Server", "Uvicorn");
  models.delay = std::chrono::milliseconds(60);
  vllm.on("GET", "/v1/models", models);
  test::FakeHttpServer slow;
  FakeReply late = FakeReply::json(200, json{{"data", json::array()}});
  // 1500 ms is three times the 500 ms limit passed to the scan, so this server is dropped even
  // though its reply would be valid.
  late.delay = std::chrono::milliseconds(1500);
  slow.on("GET", "/v1/models", late);
  test::FakeHttpServer html;
  // A 200 status is not enough to be listed, because this body is not JSON.
  html.on("GET", "/v1/models", FakeReply::text(200, "<html></html>", "text/html"));

  // Six candidates give two results. The slow one, the HTML one and the closed port 1 drop out,
  // and the Ollama address, entered twice, has to be reported once.
  const std::vector<ScanCandidate> table{
      {vllm.url(), {"/v1/models"}, {"vllm", "tensorrt"}},   {ollama.base_url(), {"/api/tags"}, {"ollama"}},
      {slow.url(), {"/v1/models"}, {"llamacpp"}},           {html.url(), {"/v1/models"}, {"tgi"}},
      {"http://127.0.0.1:1", {"/v1/models"}, {"lmstudio"}}, {ollama.base_url(), {"/api/tags"}, {"ollama"}},
  };
  std::vector<ScannedLlmServer> found;
  // The closure is a temporary that the coroutine reads its captures through, so the coroutine
  // must finish within this statement. The same holds for the client created inside the co_await
  // expression, which lives until that expression ends.
  test::run([&]() -> boost::asio::awaitable<void> {
    found =
        co_await scan_llm_servers(*platform::http::Client::create(), table, std::chrono::milliseconds(500));
  }());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, "ollama");
  EXPECT_EQ(found[0].url, ollama.base_url());
  // No models were set on this fake, so a server that answers with an empty list still counts as
  // found.
  EXPECT_EQ(found[0].model_count, 0u);
  EXPECT_EQ(found[1].kind, "vllm");
  EXPECT_EQ(found[1].model_count, 2u);
  EXPECT_GE(found[1].latency_ms, 60u);
  // The latency differs from run to run, so the text is checked on both sides of that number. The
  // key order is not alphabetical and is part of what is checked.
  const auto row = to_json_value(found[1]).dump();
  EXPECT_TRUE(
      row.starts_with(R"({"kind":"vllm","url":")" + vllm.url() + R"(","model_count":2,"latency_ms":)"))
      << row;
  EXPECT_TRUE(row.ends_with(R"(,"healthy":true})"));
}

// A file yields at most one label: "model-Q8_0-Q4_K_M.gguf" gives Q8_0 and no Q4_K_M. Labels come
// out in upper case whatever the file uses. Names with "mmproj" in either case add nothing, and
// neither does IQ4_XS. In the last row Q8_0 can come just from the first file, since the second
// one holds only f16.
TEST(HubQuants, LabelsComeFromFileNamesAndTheDefaultPrefersQ4KM) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
      {{"model-Q4_K_M.gguf", "model-Q8_0.gguf", "mmproj-model-f16.gguf", "README.md"}, {"Q4_K_M", "Q8_0"}},
      {{"MMPROJ-model-Q8_0.gguf", "model-IQ4_XS.gguf"}, {}},
      {{"model-q5_k_m.gguf", "model-Q8_0-Q4_K_M.gguf"}, {"Q5_K_M", "Q8_0"}},
      {{"model-F16_Q8_0.gguf", "model-f16.gguf"}, {"F16", "Q8_0"}},
  };
  for (const auto& [files, labels] : cases) EXPECT_EQ(available_quants(files), labels);
  // Q4_K_M wins from any position and is matched without regard to case, but returned as it was
  // listed. Without it the first label is taken, and an empty list still gives Q4_K_M.
  EXPECT_EQ(default_quant({"F16", "Q4_K_M", "Q8_0"}), "Q4_K_M");
  EXPECT_EQ(default_quant({"q4_k_m"}), "q4_k_m");
  EXPECT_EQ(default_quant({"Q2_K", "Q8_0"}), "Q2_K");
  EXPECT_EQ(default_quant({}), "Q4_K_M");
  // An id needs exactly one slash with text on both sides. It becomes part of the request path,
  // where "?" or "#" would end the path and "..", or an escape such as "%2e", could change which
  // path is meant.
  for (const char* bad :
       {"name", "owner/", "/name", "a/b/c", "", "a/b?x", "a/b#c", "../x", "a/%2e", " a/b"}) {
    EXPECT_FALSE(validate_hf_repo_id(bad)) << bad;
  }
  EXPECT_TRUE(validate_hf_repo_id("Owner-1/name_2.gguf"));
}

// Fixture with a fake hub holding four repositories, chosen so that each takes a different way
// through the search: a full one, one without labels, one with a blank description and one that is
// meant to stay unread.
class HubCatalog : public ::testing::Test {
 protected:
  HubCatalog() {
    context.registry = new_llm_registry(LlmRegistryServices{
        .llm_client = std::make_shared<LlmClientCell>(*platform::http::Client::create())});
    context.config = std::make_shared<SharedClientConfig>();
    // The trailing slash is deliberate input: the recorded targets must still begin with a single
    // "/api/models".
    context.hub_base_url = hub.url() + "/";
    // Builds a repository's metadata reply. Without a card argument "cardData" is written as null,
    // which the search has to accept.
    const auto repo = [](std::vector<std::string> files, json card = nullptr) {
      json siblings = json::array();
      for (auto& f : files) siblings.push_back({{"rfilename", f}, {"size", 1}});
      return FakeReply::json(200, json{{"siblings", siblings}, {"cardData", card}, {"likes", 3}});
    };
    hub.on("GET", "/api/models/o/a",
           repo({"a-Q8_0.gguf", "a-Q4_K_M.gguf"}, json{{"description", "Model A"}}));
    // Neither file gives a label, so this repository must be left out of the rows.
    hub.on("GET", "/api/models/o/b", repo({"README.md", "mmproj-b-f16.gguf"}));
    // A description of blanks has to come out as null, not as an empty text.
    hub.on("GET", "/api/models/o/c", repo({"c-F16.gguf"}, json{{"description", "  "}}));
    hub.on("GET", "/api/models/o/d", repo({"d-Q2_K.gguf"}));
  }
  void search_results(json results) {
    hub.on("GET", "/api/models", FakeReply::json(200, std::move(results)));
  }
  // Runs the search to its end before returning, which is why the coroutine may refer to the local
  // result and the parameter. A refusal is handed back as the error value.
  std::expected<std::vector<HfCatalogEntry>, Refusal> search(HfCatalogQuery query) {
    std::expected<std::vector<HfCatalogEntry>, Refusal> out;
    test::run([&]() -> boost::asio::awaitable<void> { out = co_await search_hf_catalog(context, query); }());
    return out;
  }
  // Declared before the context, so the hub is destroyed after it.
  test::FakeHttpServer hub;
  ModelRunContext context;
};

TEST_F(HubCatalog, RowsFollowTheHubOrderUpToTheLimitAndSkipRepositoriesWithoutLabels) {
  test::ScopedEnv token("ZURERA_HF_TOKEN", " tok");
  // The first entry shows that "modelId" goes before "id", and the second that a null "modelId"
  // falls back to "id".
  search_results(json::array({{{"id", "x"}, {"modelId", "o/a"}},
                              {{"id", "o/b"}, {"modelId", nullptr}},
                              {{"id", "o/c"}, {"tags", {"gguf"}}},
                              {{"id", "o/d"}}}));
  // The limit counts finished rows, not repositories looked at. With 2, o/a is the first row, o/b
  // is passed over, o/c is the second row, and the search stops before o/d.
  const auto rows = search({.q = "  llama 3 ", .limit = 2});
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(
      to_json_value((*rows)[0]).dump(),
      R"({"name":"o/a","description":"Model A","repo":"o/a","quants":["Q4_K_M","Q8_0"],"default_quant":"Q4_K_M","catalog":"huggingface"})");
  EXPECT_EQ(
      to_json_value((*rows)[1]).dump(),
      R"({"name":"o/c","description":null,"repo":"o/c","quants":["F16"],"default_quant":"F16","catalog":"huggingface"})");
  const auto requests = hub.requests();
  // The query is trimmed before it is encoded, so "  llama 3 " becomes "llama+3".
  EXPECT_EQ(requests[0].target, "/api/models?search=llama+3&limit=2&full=false");
  // The token's own leading space is kept, hence the two spaces.
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer  tok");
  EXPECT_EQ(std::ranges::count(requests, std::string("/api/models/o/d"), &test::RecordedRequest::path), 0);
}

TEST_F(HubCatalog, HubFailuresAnswer502AndBadQueriesOrServersAre400) {
  // A blank query succeeds with no rows and never contacts the hub. The second check relies on no
  // other search having run before it in this test.
  EXPECT_TRUE(search({.q = "  "})->empty());
  EXPECT_TRUE(hub.requests().empty());
  // In the first row one repository without a reply fails the whole search, although o/a is fine.
  // The third shows that "id" is required even when "modelId" is present.
  const std::vector<std::pair<json, std::string>> cases{
      {json::array({{{"id", "o/a"}}, {{"id", "o/missing"}}}), "huggingface model metadata failed"},
      {json::array({{{"id", "not-a-repo"}}}), "invalid huggingface repo id"},
      {json::array({{{"modelId", "o/a"}}}), "parse huggingface search response"},
      {json::object(), "parse huggingface search response"},
  };
  for (const auto& [results, text] : cases) {
    search_results(results);
    const auto failed = search({.q = "x", .limit = 100});
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().status, 502u);
    EXPECT_EQ(failed.error().text, text);
  }
  hub.on("GET", "/api/models", FakeReply::text(500, "down"));
  EXPECT_EQ(search({.q = "x"}).error().text, "huggingface search failed");

  context.config->update([](ClientConfig& config) {
    config.llm_servers = {LlmServerEntry{.id = "ol", .kind = "ollama", .url = "http://h"},
                          LlmServerEntry{.id = "cell", .kind = "devavizid-urod", .url = "http://h"}};
  });
  // The query is empty here, yet the answer is an error and not an empty list, so the server is
  // looked up before the blank query is handled.
  EXPECT_EQ(search({.q = "", .server_id = "nope"}).error().text, "server not found");
  EXPECT_EQ(search({.q = "x", .server_id = "ol"}).error().text,
            "HF catalog requires a llama.cpp devavizid-urod server");
  EXPECT_EQ(search({.q = "x", .server_id = "cell"}).error().text, "server is not attached");

  const auto parse = [](std::string_view query) {
    return decode_hf_catalog_query(platform::http::QueryParams::parse(query));
  };
  EXPECT_EQ(parse("q=a&q=b").error(), "duplicate field `q`");
  EXPECT_EQ(parse("limit=ten").error(), "invalid digit found in string");
  // Decoding keeps a negative limit as it is, so code that uses the limit cannot count on it being
  // positive.
  EXPECT_EQ(parse("limit=-3&server_id=").value().limit, -3);
}

}  // namespace
}  // namespace zurera
