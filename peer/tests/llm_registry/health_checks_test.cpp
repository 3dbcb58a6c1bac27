// The health checks of a server that answers while a check of its does not (a
// check sent during a short stall, a model list slower than the check's
// bound while a chat is answered or a long reply flows), of one that stays
// hung or answers 503, of several hung servers in one pass, the listings sent
// during a stall, and what a listing's replies say of the server (its answer
// clock, its models' load states). Fake servers on 127.0.0.1; the client's
// total time-out (kBound) bounds every check, its second asking and every
// listing.
#include <gtest/gtest.h>

// Designated initialisers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>

#include "llm_registry/llm_monitor.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/scoped_tasks.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeLlmKind;
using test::FakeLlmServer;

constexpr auto kBound = 400ms;
// A long reply: its pieces come for ten times the bound, well past a check
// and its second asking.
constexpr std::size_t kFlowingPieces = 40;

std::size_t requests(const FakeLlmServer& server, std::string_view path) {
  const auto all = server.requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const test::RecordedRequest& r) { return r.path == path; }));
}

template <typename F>
bool eventually(F&& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

class HealthChecksTest : public ::testing::Test {
 protected:
  // A registry of the given Ollama servers (ids "s0", "s1", … in that order),
  // each lending "m<i>" once listed.
  SharedLlmRegistry attach(const std::vector<FakeLlmServer*>& servers, bool listed = true) {
    LlmRegistryServices services;
    platform::http::ClientOptions options;
    options.total_timeout = kBound;
    services.llm_client = std::make_shared<LlmClientCell>(*platform::http::Client::create(options));
    services.publish_catalog = [published = published](const LocalCatalog&) { ++*published; };
    auto registry = new_llm_registry(services);
    ClientConfig config;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const std::string id = "s" + std::to_string(i);
      servers[i]->set_models({test::FakeModel{.name = "m" + std::to_string(i), .loaded = true}});
      config.llm_servers.push_back(LlmServerEntry{.id = id,
                                                  .kind = "ollama",
                                                  .url = servers[i]->base_url(),
                                                  .attached = true,
                                                  .order = static_cast<std::uint32_t>(i)});
    }
    EXPECT_TRUE(run(sync_llm_registry_api(*registry, config)));
    if (listed) (void)run(rebuild_model_catalog(*registry, GpuProbeMode::Off));
    return registry;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  std::future<ServerHealthReport> pass_beside(LlmRegistry& registry) {
    return boost::asio::co_spawn(runtime.executor(), refresh_server_health(registry),
                                 boost::asio::use_future);
  }
  static std::vector<std::string> models(const LlmRegistry& registry) {
    return registry.catalog_snapshot().value_or(LocalCatalog()).model_names;
  }
  // A chat for model m0 that its server answers (its reply head is in).
  void chat(const LlmRegistry& registry) {
    auto forwarded = run(forward_chat_completion(registry, "/api/chat", "m0", json{{"model", "m0"}}));
    EXPECT_TRUE(forwarded) << forwarded.error();
  }
  // A streamed chat for m0 whose reply head is in, read to its end beside the
  // test: through a client of its own, whose time-out outlasts the reply, to
  // the same server with its one answer clock. The number of pieces read.
  std::future<std::size_t> reply_flowing(const LlmRegistry& registry) {
    LlmBackend reader = *registry.backend_for_server("s0");
    platform::http::ClientOptions options;
    options.total_timeout = 30s;
    std::get<OllamaBackend>(reader.variant).client = *platform::http::Client::create(options);
    auto forwarded = run(forward_chat_completion(std::make_shared<const LlmBackend>(std::move(reader)),
                                                 "/api/chat", "m0", json{{"model", "m0"}, {"stream", true}}));
    EXPECT_TRUE(forwarded) << forwarded.error();
    return boost::asio::co_spawn(runtime.executor(), read_to_end(std::move(*forwarded)),
                                 boost::asio::use_future);
  }
  static boost::asio::awaitable<std::size_t> read_to_end(ForwardedChat reply) {
    std::size_t pieces = 0;
    for (;;) {
      auto piece = co_await reply.next_piece();
      if (!piece || !*piece) co_return pieces;
      ++pieces;
    }
  }
  std::future<std::size_t> flowing;

  std::shared_ptr<std::atomic<int>> published = std::make_shared<std::atomic<int>>(0);
  platform::runtime::Runtime runtime{2};
};

// A lending server whose first check of a pass goes unanswered: what happens
// while that check waits, whether the server is withdrawn, and how many
// checks it is sent (a check that timed out is asked again once, at once; one
// the server answered with an error is not); then how many a second pass
// sends, with nothing done meanwhile (a withdrawn server's time-out is not
// asked again; the slow server, which nothing answered meanwhile, is).
TEST_F(HealthChecksTest, AServerThatAnswersIsNotWithdrawnForASlowOrStaleCheck) {
  struct Case {
    std::string name;
    std::function<void(FakeLlmServer&, const LlmRegistry&)> before;
    std::function<void(FakeLlmServer&, const LlmRegistry&)> during;  // once the check is read
    bool withdrawn;
    std::size_t checks_min, checks_max;
    std::size_t next_pass_checks;
  };
  // A reply whose head came before the check began, its pieces coming while it waits.
  const auto long_reply = [this](FakeLlmServer& s, const LlmRegistry& r) {
    const std::string word = R"({"message":{"content":"w"}})" + std::string("\n");
    s.set_chat_pieces(std::vector<std::string>(kFlowingPieces, word));
    s.set_piece_delay(kBound / 4);
    flowing = reply_flowing(r);
    s.delay_path("/api/tags", 3 * kBound);
  };
  const auto hang = [](FakeLlmServer& s, const LlmRegistry&) { s.set_hung(true); };
  const auto answer_503 = [](FakeLlmServer& s, const LlmRegistry&) { s.set_down(true); };
  const std::vector<Case> cases{
      {"a check sent during a stall, asked again once the server answers",
       [](FakeLlmServer& s, const LlmRegistry&) {
         auto never = test::FakeReply::text(200, "");
         never.hang = true;
         s.fail_path("/api/tags", never);
       },
       [](FakeLlmServer& s, const LlmRegistry&) { s.clear_failures(); }, false, 2, 2, 1},
      {"a model list slower than the bound while a chat is answered",
       [](FakeLlmServer& s, const LlmRegistry&) { s.delay_path("/api/tags", 3 * kBound); },
       [this](FakeLlmServer&, const LlmRegistry& r) { chat(r); }, false, 1, 2, 2},
      {"a model list slower than the bound while a long reply flows", long_reply, {}, false, 1, 2, 2},
      {"a server that stays hung", hang, {}, true, 2, 2, 1},
      {"a server that answers 503", answer_503, {}, true, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlmServer server{FakeLlmKind::ollama};
    auto registry = attach({&server});
    ASSERT_EQ(models(*registry), std::vector<std::string>{"m0"});
    const int before = published->load();
    const std::size_t listed = requests(server, "/api/tags");
    c.before(server, *registry);
    auto pass = pass_beside(*registry);
    ASSERT_TRUE(eventually([&] { return requests(server, "/api/tags") > listed; }));
    if (c.during) c.during(server, *registry);
    const ServerHealthReport report = pass.get();
    const std::size_t checks = requests(server, "/api/tags") - listed;
    EXPECT_GE(checks, c.checks_min);
    EXPECT_LE(checks, c.checks_max);
    EXPECT_EQ(report.disconnected, c.withdrawn ? std::vector<std::string>{"s0"} : std::vector<std::string>{});
    EXPECT_EQ(models(*registry), c.withdrawn ? std::vector<std::string>{} : std::vector<std::string>{"m0"});
    EXPECT_EQ(published->load() - before, c.withdrawn ? 1 : 0);
    // The reply came whole; read to its end, it answers nothing more.
    if (flowing.valid()) {
      EXPECT_EQ(flowing.get(), kFlowingPieces);
    }

    (void)run(refresh_server_health(*registry));
    EXPECT_EQ(requests(server, "/api/tags") - listed - checks, c.next_pass_checks);
  }
}

// The checks of a pass run side by side: the second hung server is asked
// while the first one's check still waits, and the pass reports both gone
// and the healthy one connected.
TEST_F(HealthChecksTest, TheChecksOfAPassRunSideBySide) {
  FakeLlmServer first{FakeLlmKind::ollama}, second{FakeLlmKind::ollama}, healthy{FakeLlmKind::ollama};
  first.set_hung(true);
  second.set_hung(true);
  auto registry = attach({&first, &second, &healthy}, false);
  const auto checked = [&](const std::string& id) {
    return registry->read([&](const LlmRegistryState& s) { return s.servers.at(id).healthy.has_value(); });
  };
  auto pass = pass_beside(*registry);
  ASSERT_TRUE(
      eventually([&] { return requests(first, "/api/tags") > 0 && requests(second, "/api/tags") > 0; }));
  EXPECT_FALSE(checked("s0"));
  EXPECT_FALSE(checked("s1"));
  ServerHealthReport report = pass.get();
  std::ranges::sort(report.disconnected);
  EXPECT_EQ(report.disconnected, (std::vector<std::string>{"s0", "s1"}));
  EXPECT_EQ(report.connected_count, 1u);
  EXPECT_EQ(report.total, 3u);
}

// A listing sent during a stall gets no reply long after the server answered
// again: it decides nothing, and the server lends what it last listed. One
// sent to a server that stays hung takes its models out.
TEST_F(HealthChecksTest, AListingThatGotNoReplyDecidesNothingOnceTheServerAnswered) {
  FakeLlmServer server{FakeLlmKind::ollama};
  auto registry = attach({&server});
  const int before = published->load();
  const auto reach = [&] {
    return registry->read([](const LlmRegistryState& s) { return s.servers.at("s0").reach; });
  };

  auto never = test::FakeReply::text(200, "");
  never.hang = true;
  server.fail_path("/api/tags", never);
  const std::size_t sent = requests(server, "/api/tags");
  platform::tasks::ScopedTasks beside;
  beside.add(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off));
  ASSERT_TRUE(eventually([&] { return requests(server, "/api/tags") > sent; }));
  server.clear_failures();
  chat(*registry);
  run(beside.wait_all());
  EXPECT_EQ(reach(), ServerReach::answering);
  EXPECT_EQ(models(*registry), std::vector<std::string>{"m0"});
  EXPECT_EQ(published->load(), before);

  server.set_hung(true);
  beside.add(start_catalog_listing(runtime.executor(), registry, GpuProbeMode::Off));
  run(beside.wait_all());
  EXPECT_EQ(reach(), ServerReach::failing);
  EXPECT_EQ(models(*registry), std::vector<std::string>{});
}

// The clock of a server's answers is one: a sync that builds its backend
// again keeps it, and another server under the same id gets a clock of its own.
TEST_F(HealthChecksTest, ABackendBuiltAgainForTheSameServerKeepsItsAnswerClock) {
  FakeLlmServer server{FakeLlmKind::ollama}, other{FakeLlmKind::ollama};
  auto registry = attach({&server});
  const auto clock = [&] { return registry->backend_for_server("s0")->answers; };
  const auto first = clock();
  ClientConfig config;
  config.llm_servers = {
      LlmServerEntry{.id = "s0", .kind = "ollama", .url = server.base_url(), .attached = true}};
  ASSERT_TRUE(run(sync_llm_registry_api(*registry, config)));
  EXPECT_EQ(clock(), first);
  config.llm_servers[0].url = other.base_url();
  ASSERT_TRUE(run(sync_llm_registry_api(*registry, config)));
  EXPECT_NE(clock(), first);
}

// A listing stamps the server's answer clock only with a reply of status 2xx:
// an error status answers no request of the peer's (a server that answers
// only errors would pass every check that a listing ran beside).
TEST_F(HealthChecksTest, AListingStampsTheAnswerClockOnlyWithA2xxReply) {
  struct Case {
    const char* name;
    FakeLlmKind kind;
    std::optional<test::FakeReply> models_reply;  // none: the server's own replies
    bool answered;
  };
  const std::vector<Case> cases{
      {"Ollama's model list", FakeLlmKind::ollama, std::nullopt, true},
      {"a 503 in plain text", FakeLlmKind::ollama, test::FakeReply::text(503, "down"), false},
      {"an HTML 502", FakeLlmKind::ollama,
       test::FakeReply::text(502, "<html><body>Bad Gateway</body></html>", "text/html"), false},
      {"an OpenAI-compatible server's model list", FakeLlmKind::openai, std::nullopt, true},
      {"a 500 with a JSON body", FakeLlmKind::openai,
       test::FakeReply::json(500, json{{"error", {{"message", "the model runner crashed"}}}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlmServer server{c.kind};
    server.set_models({test::FakeModel{.name = "m0", .loaded = true}});
    const bool ollama = c.kind == FakeLlmKind::ollama;
    // A server that answers every request of the listing so.
    if (c.models_reply) {
      for (const char* path : {"/api/tags", "/api/ps", "/v1/models"}) server.fail_path(path, *c.models_reply);
    }
    const LlmServerEntry entry{
        .id = "s0", .kind = ollama ? "ollama" : "openai", .url = server.base_url(), .attached = true};
    const LlmBackend backend = llm_backend_from_entry(entry, std::nullopt, *platform::http::Client::create());
    const auto before = AnswerClock::Clock::now();
    ShowInfoCache cache;
    (void)run(list_backend_models(backend, cache, nullptr));
    EXPECT_EQ(backend.answers->answered_since(before), c.answered);
  }
}

// What a listing says of what a server lends: a listing whose loaded models
// did not come (no reply within its bound, an error status) leaves every
// model's load state as it was, so the server lends what it lent; one that
// finds a lent model gone or its model list answered with an error takes it
// out and says so, naming the server, the request and how long it waited; the
// listing that brings it back says that too.
TEST_F(HealthChecksTest, AListingChangesWhatAServerLendsOnlyWithWhatItWasAnswered) {
  FakeLlmServer server{FakeLlmKind::ollama};
  auto registry = attach({&server});
  const auto lent = [&] {
    std::vector<std::string> names;
    for (const json& entry : registry->catalog_snapshot().value_or(LocalCatalog()).entries) {
      if (entry["_status"]["loaded"] == true) names.push_back(entry["name"]);
    }
    return names;
  };
  const auto list = [&] {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    (void)run(rebuild_model_catalog(*registry, GpuProbeMode::Off));
    const std::string out = testing::internal::GetCapturedStdout();
    return std::make_pair(out, testing::internal::GetCapturedStderr());
  };
  ASSERT_EQ(lent(), std::vector<std::string>{"m0"});

  auto never = test::FakeReply::text(200, "");
  never.hang = true;
  for (const test::FakeReply& loaded_models : {never, test::FakeReply::text(503, "down")}) {
    server.fail_path("/api/ps", loaded_models);
    const auto [out, err] = list();
    EXPECT_EQ(lent(), std::vector<std::string>{"m0"}) << err;
    EXPECT_EQ(err, "");
  }
  server.clear_failures();

  struct Change {
    const char* name;
    std::function<void()> make;
    std::string said;  // the start of the line the listing that takes m0 out writes
  };
  const std::vector<Change> changes{
      {"its model list answered 503",
       [&] { server.fail_path("/api/tags", test::FakeReply::text(503, "down")); },
       "GET /api/tags answered 503 Service Unavailable"},
      {"m0 gone from its model list", [&] { server.set_models({}); }, "it lists them no more, or not loaded"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    const auto [out, err] = list();
    EXPECT_EQ(lent(), std::vector<std::string>{});
    EXPECT_TRUE(err.starts_with("⚠️ LLM server s0 lends m0 no more: its model listing, ")) << err;
    EXPECT_TRUE(err.ends_with(" s after it was sent: " + change.said + "\n")) << err;
    server.clear_failures();
    server.set_models({test::FakeModel{.name = "m0", .loaded = true}});
    const auto [back, quiet] = list();
    EXPECT_EQ(lent(), std::vector<std::string>{"m0"});
    EXPECT_TRUE(back.starts_with("✅ LLM server s0 lends m0 again: its model listing answered in ")) << back;
    EXPECT_EQ(quiet, "");
  }
}

}  // namespace
}  // namespace zurera
