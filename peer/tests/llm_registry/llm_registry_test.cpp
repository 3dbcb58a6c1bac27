// The registry, the clients and the health monitor against fake Ollama and
// OpenAI-compatible servers on 127.0.0.1.
#include <gtest/gtest.h>

// Designated initialisers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "gpu/vendor_probe.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_backend/cell_info.hpp"
#include "llm_backend/chat_forward.hpp"
#include "llm_registry/llm_monitor.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "llm_registry/llm_server_views.hpp"
#include "llm_registry/server_naming.hpp"
#include "peer/tests/fakes/fake_gpu_tools.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeLlmKind;
using test::FakeLlmServer;
using test::FakeModel;

struct Lines {
  std::mutex mutex;
  std::vector<std::string> out, err;
};

// What the registry published, in order: each catalogue's model names.
struct Published {
  mutable std::mutex mutex;
  std::vector<std::vector<std::string>> names;

  std::size_t count() const {
    std::lock_guard lock(mutex);
    return names.size();
  }
  std::vector<std::string> last() const {
    std::lock_guard lock(mutex);
    return names.empty() ? std::vector<std::string>() : names.back();
  }
};

// The monitor's console lines go to `lines` instead.
void capture_lines(LlmMonitorContext& context, const std::shared_ptr<Lines>& lines) {
  context.out = [lines](std::string_view l) {
    std::lock_guard lock(lines->mutex);
    lines->out.emplace_back(l);
  };
  context.err = [lines](std::string_view l) {
    std::lock_guard lock(lines->mutex);
    lines->err.emplace_back(l);
  };
}

class LlmRegistryTest : public ::testing::Test {
 protected:
  LlmRegistryTest() {
    services.llm_client = std::make_shared<LlmClientCell>(*platform::http::Client::create());
    services.api_key = [this](std::string id) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
      if (id == "broken") co_return fail("decrypt failed: bad record");
      const auto it = keys.find(id);
      co_return it == keys.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    ollama.set_models({FakeModel{.name = "llama", .loaded = true, .size = 8, .size_vram = 6},
                       FakeModel{.name = "shared", .loaded = true}});
    openai.set_models({FakeModel{.name = "shared"}, FakeModel{.name = "qwen.gguf"}});
    openai.require_key("sk-secret");
    keys["oa"] = "sk-secret";
    services.publish_catalog = [published = published](const LocalCatalog& catalog) {
      std::lock_guard lock(published->mutex);
      published->names.push_back(catalog.model_names);
    };
    config.llm_servers = {
        LlmServerEntry{
            .id = "ol", .kind = "ollama", .url = ollama.base_url() + "/", .attached = true, .order = 0},
        LlmServerEntry{
            .id = "broken", .kind = "ollama", .url = "http://127.0.0.1:1", .attached = true, .order = 1},
        LlmServerEntry{.id = "oa",
                       .kind = "vllm",
                       .url = openai.base_url(),
                       .label = "gpu box",
                       .attached = true,
                       .order = 2}};
    registry = new_llm_registry(services);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Whether a server's last listing answered, failed, or none came yet.
  std::optional<ServerReach> reach_of(const std::string& id) const {
    return registry->read([&](const LlmRegistryState& s) -> std::optional<ServerReach> {
      const auto it = s.servers.find(id);
      return it == s.servers.end() ? std::nullopt : std::optional(it->second.reach);
    });
  }
  template <typename F>
  static bool eventually(F&& done) {
    for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }

  std::shared_ptr<Published> published = std::make_shared<Published>();
  FakeLlmServer ollama{FakeLlmKind::ollama};
  FakeLlmServer openai{FakeLlmKind::openai};
  std::map<std::string, std::string> keys;
  LlmRegistryServices services;
  ClientConfig config;
  SharedLlmRegistry registry;
  platform::runtime::Runtime runtime{2};
};

TEST_F(LlmRegistryTest, AttachesBothKindsRoutesModelsAndRecordsCollisions) {
  // The entry whose key cannot be read is skipped; the servers after it still attach.
  const auto synced = run(sync_llm_registry_api(*registry, config));
  EXPECT_EQ(synced.error(), "decrypt failed: bad record");
  EXPECT_EQ(registry->attached_server_count(), 2u);
  EXPECT_FALSE(registry->catalog_snapshot());

  const LocalCatalog catalog = run(rebuild_model_catalog(*registry, GpuProbeMode::Off));
  EXPECT_EQ(catalog.model_names, (std::vector<std::string>{"llama", "shared", "qwen.gguf"}));
  EXPECT_EQ(catalog.collisions, (std::vector<ModelCollision>{{"shared", "gpu box"}}));
  EXPECT_EQ(catalog.entries[0]["_status"]["processor"], "mixed");
  EXPECT_EQ(catalog.entries[0]["_show_info"]["capabilities"][0], "completion");
  EXPECT_EQ(catalog.entries[2]["_source_server"], "oa");

  EXPECT_TRUE(registry->find_backend_for_model("llama")->is_ollama());
  EXPECT_EQ(registry->find_backend_for_model("shared")->base_url(), ollama.base_url());
  EXPECT_EQ(registry->find_backend_for_model("qwen.gguf")->base_url(), openai.base_url());
  EXPECT_FALSE(registry->find_backend_for_model("LLAMA"));
  EXPECT_EQ(registry->default_backend()->base_url(), ollama.base_url());

  // The key reached the OpenAI-compatible server and only it.
  for (const auto& r : ollama.requests()) EXPECT_FALSE(r.headers.contains("Authorization")) << r.path;

  // A second rebuild does not ask /api/show again.
  const auto requests_before = ollama.requests();  // a copy: begin() and end() must come from one vector
  const auto shows_before = std::count_if(requests_before.begin(), requests_before.end(),
                                          [](const auto& r) { return r.path == "/api/show"; });
  (void)run(rebuild_model_catalog(*registry, GpuProbeMode::Off));
  const auto requests = ollama.requests();
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/api/show"; }),
      shows_before);

  // Views: sorted by order; the registry's state and no secrets.
  const auto views = run(llm_server_views(*registry, config));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].model_count, 2u);
  EXPECT_TRUE(views[2].connected);
  EXPECT_FALSE(views[1].connected);
  const auto view_json = to_json_value(views[1]);
  EXPECT_TRUE(view_json["label"].is_null());
  EXPECT_FALSE(view_json.contains("inference_engine"));
}

// However many servers a rebuild lists, the GPU vendor tools run once for it,
// and no listing falls back to a server's own GPU report when they answered.
TEST_F(LlmRegistryTest, RebuildRunsTheGpuToolsOnce) {
  fakes::FakeGpuTools gpu({"nvidia"}, {"nvidia-smi"});
  GpuToolPaths paths;
  paths.nvidia_smi = gpu.tool("nvidia-smi");
  boost::asio::thread_pool pool(1);
  services.gpu_tools =
      host_gpu_tools_probe(GpuVendorRun{pool.get_executor(), [paths] { return probe_gpu_vendors(paths); }});
  registry = new_llm_registry(services);
  config.llm_servers.push_back(LlmServerEntry{.id = "cu",
                                              .kind = "custom",
                                              .url = openai.base_url(),
                                              .attached = true,
                                              .order = 3,
                                              .models = {CustomModelEntry{.id = "c1"}}});
  (void)run(sync_llm_registry_api(*registry, config));
  ASSERT_EQ(registry->attached_server_count(), 3u);

  const std::optional<GpuHostStatus> alone = probe_gpu_vendors(paths);
  ASSERT_TRUE(alone);
  const std::vector<std::string> one_run = gpu.calls();
  ASSERT_FALSE(one_run.empty());
  for (const GpuProbeMode mode : {GpuProbeMode::Auto, GpuProbeMode::Force}) {
    gpu.clear_calls();
    const LocalCatalog catalog = run(rebuild_model_catalog(*registry, mode));
    EXPECT_EQ(gpu.calls(), one_run);
    ASSERT_TRUE(catalog.gpu_status);
    GpuHostStatus expected = *alone;
    expected.sampled_at_unix = catalog.gpu_status->sampled_at_unix;  // the second it was taken
    EXPECT_EQ(*catalog.gpu_status, expected);
  }
  for (const auto& r : ollama.requests()) EXPECT_NE(r.path, "/api/info");
  gpu.clear_calls();
  EXPECT_FALSE(run(rebuild_model_catalog(*registry, GpuProbeMode::Off)).gpu_status);
  EXPECT_TRUE(gpu.calls().empty());
  pool.join();
}

TEST_F(LlmRegistryTest, HealthChecksAndJsonPosts) {
  auto client = services.llm_client->get();
  const LlmBackend oa = llm_backend_from_entry(config.llm_servers[2], keys["oa"], client);
  const LlmBackend no_key = llm_backend_from_entry(config.llm_servers[2], std::nullopt, client);
  EXPECT_TRUE(run(check_backend_health(oa)));
  EXPECT_EQ(run(check_backend_health(no_key)).error(), "Server returned status 401 Unauthorized");
  ollama.fail_path("/api/tags", test::FakeReply::text(401, ""));
  const LlmBackend ol = llm_backend_from_entry(config.llm_servers[0], std::nullopt, client);
  EXPECT_EQ(run(check_backend_health(ol)).error(), "Ollama returned status 401 Unauthorized");
  const LlmBackend custom = llm_backend_from_entry(
      LlmServerEntry{.kind = "custom", .url = "http://127.0.0.1:1", .models = {{.id = "m"}}}, "k", client);
  EXPECT_TRUE(run(check_backend_health(custom)));

  // The key goes to the backend's own origin only.
  const std::string elsewhere = ollama.base_url() + "/api/embed";
  auto posted = run(post_backend_json(oa, elsewhere, "{}"));
  ASSERT_TRUE(posted);
  EXPECT_FALSE(ollama.requests().back().headers.contains("Authorization"));
  posted = run(post_backend_json(oa, "/v1/chat/completions", R"({"model":"x"})"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200u);
}

TEST_F(LlmRegistryTest, InferenceCellEngineProbe) {
  auto client = services.llm_client->get();
  openai.require_key("");  // the probe sends no key
  openai.set_cell_info(R"({"engine":"ollama","extra":[1]})");
  EXPECT_EQ(run(probe_devavizid_urod_engine(openai.base_url(), client)), "ollama");
  openai.set_cell_info(R"({"engine":"ollama"} x)");
  EXPECT_EQ(run(probe_devavizid_urod_engine(openai.base_url(), client)), "llamacpp");
  openai.set_cell_info(R"({"engine":"Ollama","version":"1"})");
  EXPECT_EQ(run(probe_devavizid_urod_engine(openai.base_url(), client)), "Ollama");
  EXPECT_EQ(run(probe_devavizid_urod_engine(ollama.base_url(), client)), "ollama");
  EXPECT_EQ(run(probe_devavizid_urod_engine("http://127.0.0.1:1", client)), std::nullopt);
}

TEST_F(LlmRegistryTest, ForwardsPeerChatsOnlyToInferencePaths) {
  config.llm_servers.erase(config.llm_servers.begin() + 1);
  (void)run(sync_llm_registry_api(*registry, config));
  (void)run(rebuild_model_catalog(*registry, GpuProbeMode::Off));

  for (const char* path : {"@evil.example/x", "/api/pull", "/../admin"}) {
    EXPECT_TRUE(run(forward_chat_completion(*registry, path, "llama", json::object()))
                    .error()
                    .starts_with("path not allowed"))
        << path;
  }
  // An OpenAI-compatible server gets /api/chat as chat completions with the stripped name.
  const std::string euro = "\xE2\x82\xAC";
  const std::string sse = FakeLlmServer::sse_chat("qwen", "price " + euro);
  const auto split = sse.find(euro) + 1;  // inside the three-byte character
  openai.set_chat_pieces({sse.substr(0, split), sse.substr(split)});
  auto forwarded = run(forward_chat_completion(*registry, "/api/chat", "qwen.gguf", json{{"stream", true}}));
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_FALSE(forwarded->pass_through);
  EXPECT_EQ(forwarded->content_type, "text/event-stream");
  EXPECT_EQ(json::parse(openai.requests().back().body)["model"], "qwen");
  EXPECT_EQ(openai.requests().back().path, "/v1/chat/completions");
  std::string text;
  for (;;) {
    auto piece = run(forwarded->next_piece());
    ASSERT_TRUE(piece);
    if (!*piece) break;
    EXPECT_TRUE(platform::core::is_valid_utf8(**piece));
    text += **piece;
  }
  EXPECT_EQ(text, sse);

  openai.fail_path("/v1/chat/completions", test::FakeReply::text(500, std::string(600, 'e')));
  auto failed = run(forward_chat_completion(*registry, "/v1/chat/completions", "qwen.gguf", json::object()));
  EXPECT_EQ(failed.error(), "upstream 500 Internal Server Error: " + std::string(500, 'e'));

  // A model that no server lists goes to none of them, the first one (the
  // default) included: it would answer under the other model's name.
  const std::size_t asked = ollama.requests().size() + openai.requests().size();
  auto unhosted = run(forward_chat_completion(*registry, "/v1/chat/completions", "gone", json::object()));
  ASSERT_FALSE(unhosted);
  EXPECT_EQ(unhosted.error(), "No attached server hosts model 'gone'");
  EXPECT_EQ(ollama.requests().size() + openai.requests().size(), asked);
}

TEST_F(LlmRegistryTest, MonitorReportsDisconnectAndReconnect) {
  config.llm_servers.erase(config.llm_servers.begin() + 1);
  (void)run(sync_llm_registry_api(*registry, config));
  auto lines = std::make_shared<Lines>();
  LlmMonitorContext context{.registry = registry,
                            .llm_ready = std::make_shared<std::atomic<bool>>(false),
                            .probe_mode = [] { return GpuProbeMode::Off; }};
  capture_lines(context, lines);

  // A pass waits for no listing: the rebuild it starts runs beside it.
  const auto pass = [&] {
    run(llm_monitor_pass(context));
    run(context.rebuilds.wait_all());
  };
  pass();  // all connected, not yet ready: rebuild and summary
  EXPECT_EQ(lines->out, (std::vector<std::string>{"✅ LLM server(s) reconnected"}));
  const std::size_t first = published->count();
  pass();  // nothing changed: silent
  EXPECT_EQ(lines->out.size(), 1u);
  EXPECT_EQ(published->count(), first);
  EXPECT_EQ(published->last(), (std::vector<std::string>{"llama", "shared", "qwen.gguf"}));

  // The OpenAI-compatible server is down: its models leave the catalogue
  // (published once), and come back with it.
  openai.set_down(true);
  pass();
  // Each withdrawal and return says which check it was, what it got and how
  // long it waited.
  ASSERT_EQ(lines->err.size(), 2u);
  EXPECT_EQ(lines->err[0], "⚠️ LLM server disconnected: oa");
  EXPECT_TRUE(
      lines->err[1].starts_with("⚠️ LLM server oa lends nothing until it answers again: its health "
                                "check (GET /v1/models, then /health) failed after "))
      << lines->err[1];
  EXPECT_TRUE(lines->err[1].ends_with(" s (Server returned status 503 Service Unavailable)"))
      << lines->err[1];
  EXPECT_FALSE(registry->find_backend_for_model("qwen.gguf"));
  EXPECT_EQ(published->count(), first + 1);
  EXPECT_EQ(published->last(), (std::vector<std::string>{"llama", "shared"}));
  openai.set_down(false);
  pass();
  EXPECT_EQ(lines->out.at(lines->out.size() - 2), "✅ LLM server connected: oa");
  EXPECT_TRUE(lines->out.back().starts_with(
      "✅ LLM server oa answers again: its health check (GET /v1/models, then /health) answered in "))
      << lines->out.back();
  EXPECT_TRUE(registry->find_backend_for_model("qwen.gguf"));
  EXPECT_EQ(published->count(), first + 2);
  EXPECT_EQ(published->last(), (std::vector<std::string>{"llama", "shared", "qwen.gguf"}));
  EXPECT_TRUE(context.llm_ready->load());
}

// A rebuild lists every server at once: the healthy server's models serve
// while a hung server's listing still waits, and the texts name the hung
// server as not answered yet and the one that refuses connections as not
// answering. Once that one answers, every health pass reports it back until a
// rebuild has read its models.
TEST_F(LlmRegistryTest, AHungOrDownServerHoldsBackNoOtherServersModels) {
  auto hung = std::make_unique<FakeLlmServer>(FakeLlmKind::openai);
  hung->set_hung(true);
  std::uint16_t late_port = 0;
  {
    FakeLlmServer reserved{FakeLlmKind::ollama};
    late_port = reserved.http().port();
  }
  const std::string late_url = "http://127.0.0.1:" + std::to_string(late_port);
  config.llm_servers = {
      LlmServerEntry{.id = "hung", .kind = "vllm", .url = hung->base_url(), .attached = true, .order = 0},
      LlmServerEntry{.id = "late", .kind = "ollama", .url = late_url, .attached = true, .order = 1},
      LlmServerEntry{.id = "ol", .kind = "ollama", .url = ollama.base_url(), .attached = true, .order = 2}};
  ASSERT_TRUE(run(sync_llm_registry_api(*registry, config)));
  const std::string hung_waiting =
      "the attached LLM server vllm at " + hung->base_url() + " has not answered yet";
  EXPECT_EQ(unready_servers_text(*registry), hung_waiting + "; the attached LLM server ollama at " +
                                                 late_url +
                                                 " has not answered yet; the attached LLM server ollama at " +
                                                 ollama.base_url() + " has not answered yet");

  auto rebuilt = boost::asio::co_spawn(
      runtime.executor(), rebuild_model_catalog(*registry, GpuProbeMode::Off), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return registry->find_backend_for_model("llama") != nullptr; }));
  EXPECT_EQ(registry->find_backend_for_model("llama")->base_url(), ollama.base_url());
  ASSERT_TRUE(eventually([&] { return reach_of("late") != ServerReach::waiting; }));
  EXPECT_EQ(rebuilt.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(eventually([&] { return published->last() == std::vector<std::string>{"llama", "shared"}; }));
  EXPECT_EQ(registry->catalog_snapshot()->model_names, (std::vector<std::string>{"llama", "shared"}));
  const std::string unready = unready_servers_text(*registry, "qwen.gguf");
  EXPECT_TRUE(unready.starts_with(hung_waiting +
                                  " (qwen.gguf may be one of its models); the attached LLM server "
                                  "ollama at " +
                                  late_url + " is not answering ("))
      << unready;
  EXPECT_TRUE(unready.ends_with(") (qwen.gguf may be one of its models)")) << unready;
  const auto views = run(llm_server_views(*registry, config));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ((std::vector<std::optional<bool>>{views[0].waiting, views[1].waiting, views[2].waiting}),
            (std::vector<std::optional<bool>>{true, std::nullopt, std::nullopt}));
  EXPECT_EQ((std::vector<bool>{views[0].connected, views[1].connected, views[2].connected}),
            (std::vector<bool>{false, false, true}));

  // The hung server goes away: its listing ends, and the rebuild with it.
  hung->http().stop();
  ASSERT_EQ(rebuilt.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(rebuilt.get().model_names, (std::vector<std::string>{"llama", "shared"}));
  EXPECT_EQ(reach_of("hung"), ServerReach::failing);

  // The server that was down answers: the first health pass reports it
  // back, the next ones only as listing nothing until a rebuild lists it.
  FakeLlmServer late{FakeLlmKind::ollama, late_port};
  late.set_models({FakeModel{.name = "late-model"}});
  EXPECT_EQ(run(refresh_server_health(*registry)).reconnected, (std::vector<std::string>{"late"}));
  const ServerHealthReport again = run(refresh_server_health(*registry));
  EXPECT_TRUE(again.reconnected.empty());
  EXPECT_EQ(again.unlisted, (std::vector<std::string>{"late"}));
  (void)run(rebuild_model_catalog(*registry, GpuProbeMode::Off));
  EXPECT_EQ(registry->find_backend_for_model("late-model")->base_url(), late_url);
  EXPECT_TRUE(run(refresh_server_health(*registry)).reconnected.empty());
  EXPECT_TRUE(unready_servers_text(*registry).starts_with("the attached LLM server vllm at " +
                                                          hung->base_url() + " is not answering ("));
}

// A server that answers its health check but lists no models (an
// OpenAI-compatible server with /health and 404 on /v1/models) beside one that
// is down. The down server is asked again at every re-ask; the other is
// reported once, as what it is, and since the catalogue stays as it was
// nothing is published (and no network is told to resync). (Passes come every
// 20 ms here: 30 of them stand for the half minute of 1 s re-asks.)
TEST_F(LlmRegistryTest, AServerThatListsNothingIsReportedOnceBesideADownOne) {
  FakeLlmServer nolist{FakeLlmKind::openai};
  nolist.fail_path("/v1/models", test::FakeReply::text(404, "404 page not found"));
  std::uint16_t down_port = 0;
  {
    FakeLlmServer reserved{FakeLlmKind::ollama};
    down_port = reserved.http().port();
  }
  config.llm_servers = {
      LlmServerEntry{
          .id = "nolist", .kind = "openai", .url = nolist.base_url(), .attached = true, .order = 0},
      LlmServerEntry{.id = "down",
                     .kind = "ollama",
                     .url = "http://127.0.0.1:" + std::to_string(down_port),
                     .attached = true,
                     .order = 1}};
  ASSERT_TRUE(run(sync_llm_registry_api(*registry, config)));

  testing::internal::CaptureStderr();
  (void)run(rebuild_model_catalog(*registry, GpuProbeMode::Off));  // the start-up's listing
  const std::size_t start_up = published->count();
  auto lines = std::make_shared<Lines>();
  LlmMonitorContext context{.registry = registry,
                            .llm_ready = std::make_shared<std::atomic<bool>>(false),
                            .probe_mode = [] { return GpuProbeMode::Off; },
                            .interval = std::chrono::milliseconds(100),
                            .down_recheck = std::chrono::milliseconds(20)};
  capture_lines(context, lines);
  auto monitor = spawn_llm_monitor(runtime.executor(), std::move(context));
  const auto passes = [&] {
    const auto requests = nolist.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const test::RecordedRequest& r) { return r.path == "/health"; });
  };
  for (int i = 0; i < 2000 && passes() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(passes(), 30);
  EXPECT_TRUE(run(monitor.stop(std::chrono::seconds(5))));
  platform::core::console::flush();
  const std::string err = testing::internal::GetCapturedStderr();

  std::lock_guard lock(lines->mutex);
  const auto count = [](const std::vector<std::string>& in, std::string_view prefix) {
    return std::count_if(in.begin(), in.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  std::vector<std::string> err_lines;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    err_lines.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_LE(count(lines->out, "✅ LLM server connected: nolist"), 1) << passes() << " passes";
  EXPECT_EQ(count(err_lines, "⚠️ LLM server nolist answers but lists no models: "), 1) << err;
  EXPECT_EQ(count(err_lines, "⚠️ Skipping LLM server nolist during catalog rebuild: "), 1) << err;
  EXPECT_EQ(count(err_lines, "⚠️ Skipping LLM server down during catalog rebuild: "), 1) << err;
  EXPECT_TRUE(lines->err.empty());
  EXPECT_EQ(published->count(), start_up) << passes() << " passes";
}

// Listings beside the loops: a server whose listing is still on its way is
// not asked again by a second rebuild, which hears of that listing's answer;
// a listing whose owner stops it (a lobby session that ends) leaves the
// server as it was, and the next rebuild lists it again.
TEST_F(LlmRegistryTest, AListingOnItsWayIsSharedAndAStoppedOneChangesNothing) {
  FakeLlmServer slow{FakeLlmKind::openai};
  const auto slow_models = [&](const std::string& name) {
    auto reply =
        test::FakeReply::json(200, {{"object", "list"}, {"data", {{{"id", name}, {"object", "model"}}}}});
    reply.delay = std::chrono::milliseconds(500);
    slow.fail_path("/v1/models", std::move(reply));
  };
  slow_models("slow-a");
  config.llm_servers = {
      LlmServerEntry{.id = "ol", .kind = "ollama", .url = ollama.base_url(), .attached = true, .order = 0},
      LlmServerEntry{.id = "slow", .kind = "openai", .url = slow.base_url(), .attached = true, .order = 1}};
  ASSERT_TRUE(run(sync_llm_registry_api(*registry, config)));
  ASSERT_EQ(run(rebuild_model_catalog(*registry, GpuProbeMode::Off)).model_names,
            (std::vector<std::string>{"llama", "shared", "slow-a"}));
  const auto listings = [&] {
    const auto requests = slow.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const test::RecordedRequest& r) { return r.path == "/v1/models"; });
  };
  const auto wait_for_listings = [&](long count) {
    for (int i = 0; i < 1000 && listings() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return listings() == count;
  };

  // Two rebuilds beside the loops: one listing of the slow server, whose
  // answer is published once, whichever loop asked for it.
  slow_models("slow-b");
  const std::size_t before = published->count();
  platform::tasks::ScopedTasks beside;
  beside.add(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off));
  ASSERT_TRUE(wait_for_listings(2));
  beside.add(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off));
  ASSERT_TRUE(eventually([&] { return published->count() > before; }));
  run(beside.wait_all());
  EXPECT_EQ(listings(), 2);
  EXPECT_EQ(published->count(), before + 1);
  EXPECT_EQ(published->last(), (std::vector<std::string>{"llama", "shared", "slow-b"}));

  // A listing stopped on its way: the slow server keeps its models, nothing is printed.
  testing::internal::CaptureStderr();
  auto stopped = start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off);
  ASSERT_TRUE(wait_for_listings(3));
  EXPECT_TRUE(run(stopped.stop(std::chrono::seconds(5))));
  platform::core::console::flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(registry->catalog_snapshot()->model_names,
            (std::vector<std::string>{"llama", "shared", "slow-b"}));
  ASSERT_TRUE(registry->find_backend_for_model("slow-b"));
  EXPECT_EQ(registry->find_backend_for_model("slow-b")->base_url(), slow.base_url());
  run(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off).wait());
  EXPECT_EQ(listings(), 4);
  EXPECT_EQ(published->count(), before + 1);
}

// Whatever installs a catalogue whose models changed publishes it, once: a
// loop's listing that sees a server's new model first, a failed health check
// (the server's models leave at once, though no listing has said so) and the
// check that finds the server back (its last answer counts again at once).
TEST_F(LlmRegistryTest, EveryChangeIsPublishedOnceWhoeverSeesItFirst) {
  config.llm_servers.erase(config.llm_servers.begin() + 1);
  (void)run(sync_llm_registry_api(*registry, config));
  (void)run(rebuild_model_catalog(*registry, GpuProbeMode::Off));
  ASSERT_EQ(published->last(), (std::vector<std::string>{"llama", "shared", "qwen.gguf"}));
  const std::size_t first = published->count();
  const std::vector<std::string> with_oa{"llama", "shared", "qwen.gguf", "extra"};
  const std::vector<std::string> without_oa{"llama", "shared"};

  openai.set_models(
      {FakeModel{.name = "shared"}, FakeModel{.name = "qwen.gguf"}, FakeModel{.name = "extra"}});
  run(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off).wait());
  EXPECT_EQ(published->count(), first + 1);
  EXPECT_EQ(published->last(), with_oa);

  openai.set_down(true);
  EXPECT_EQ(run(refresh_server_health(*registry)).disconnected, std::vector<std::string>{"oa"});
  EXPECT_EQ(published->count(), first + 2);
  EXPECT_EQ(published->last(), without_oa);
  EXPECT_EQ(registry->catalog_snapshot()->model_names, without_oa);
  EXPECT_FALSE(registry->find_backend_for_model("extra"));
  EXPECT_EQ(registry->find_backend_for_model("shared")->base_url(), ollama.base_url());
  (void)run(refresh_server_health(*registry));  // still down: nothing new
  EXPECT_EQ(published->count(), first + 2);

  openai.set_down(false);
  EXPECT_EQ(run(refresh_server_health(*registry)).reconnected, std::vector<std::string>{"oa"});
  EXPECT_EQ(published->count(), first + 3);
  EXPECT_EQ(published->last(), with_oa);
  EXPECT_EQ(registry->find_backend_for_model("extra")->base_url(), openai.base_url());
  run(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off).wait());
  EXPECT_EQ(published->count(), first + 3);
}

// A server that hung and answers again is listed afresh: the listing sent
// during the hang, whose failure comes after the return, decides nothing. It
// neither keeps the fresh listing waiting nor takes the server's models out.
TEST_F(LlmRegistryTest, AListingSentBeforeAServersReturnDecidesNothing) {
  config.llm_servers.erase(config.llm_servers.begin() + 1);
  (void)run(sync_llm_registry_api(*registry, config));
  (void)run(rebuild_model_catalog(*registry, GpuProbeMode::Off));
  const std::vector<std::string> before{"llama", "shared", "qwen.gguf"};
  ASSERT_EQ(published->last(), before);
  const auto listings = [&] {
    const auto requests = openai.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const test::RecordedRequest& r) { return r.path == "/v1/models"; });
  };

  // The listing sent while the server hangs fails, but only after its return.
  auto late_failure = test::FakeReply::text(500, "still loading");
  late_failure.delay = std::chrono::seconds(3);
  openai.fail_path("/v1/models", late_failure);
  const auto sent = listings();
  platform::tasks::ScopedTasks beside;
  beside.add(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off));
  ASSERT_TRUE(eventually([&] { return listings() > sent; }));
  openai.set_down(true);
  (void)run(refresh_server_health(*registry));
  EXPECT_EQ(published->last(), (std::vector<std::string>{"llama", "shared"}));

  // Back, with one more model: its last answer counts again at once, and the
  // listing after the return brings the new model.
  openai.set_down(false);
  openai.clear_failures();
  openai.set_models(
      {FakeModel{.name = "shared"}, FakeModel{.name = "qwen.gguf"}, FakeModel{.name = "extra"}});
  EXPECT_EQ(run(refresh_server_health(*registry)).reconnected, std::vector<std::string>{"oa"});
  EXPECT_EQ(published->last(), before);
  const std::vector<std::string> after{"llama", "shared", "qwen.gguf", "extra"};
  beside.add(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off));
  EXPECT_TRUE(eventually([&] { return published->last() == after; }));

  testing::internal::CaptureStderr();
  run(beside.wait_all());  // the hang's listing has had its 500
  platform::core::console::flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(registry->catalog_snapshot()->model_names, after);
  EXPECT_EQ(reach_of("oa"), ServerReach::answering);
}

TEST_F(LlmRegistryTest, MonitorLoopRunsOnItsInterval) {
  config.llm_servers.resize(1);
  (void)run(sync_llm_registry_api(*registry, config));
  LlmMonitorContext context{.registry = registry,
                            .llm_ready = std::make_shared<std::atomic<bool>>(false),
                            .probe_mode = [] { return GpuProbeMode::Off; },
                            .interval = std::chrono::milliseconds(10)};
  context.out = [](std::string_view) {};
  spawn_llm_monitor(runtime.executor(), std::move(context));
  EXPECT_TRUE(eventually([&] { return published->count() > 0; }));
  runtime.stop();
}

}  // namespace
}  // namespace zurera
