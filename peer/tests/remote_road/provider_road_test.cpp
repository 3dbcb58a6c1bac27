// The provider's road of a peer's request, with a writer that records what a
// transport would send, a real store file, the request tracker and an
// OpenAI-compatible (fake) server on 127.0.0.1: the checks and their texts,
// the Ollama chat conversion, failures after the start, the vault's reply,
// and the figures and records a request leaves behind, up to every warning of
// the connection views.
#include "remote_road/provider_road.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <thread>

#include "network/request_stats.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/captured_sink.hpp"
#include "peer/tests/support/one_server_registry.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "platform/core/unix_clock.hpp"
#include "platform/runtime/spawn.hpp"
#include "remote_road/consumer_gone.hpp"
#include "remote_road/reply_seal.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/transaction_listing.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeLlmKind;
using test::FakeLlmServer;
using test::FakeReply;

constexpr const char* kSwarm = "s1";
constexpr const char* kCluster = "c1";

// What a transport would have sent.
class RecordingReply final : public ReplyWriter {
 public:
  std::string server_failure(std::string_view error) const override {
    return "Upstream error: " + std::string(error);
  }
  std::string vault_failure(std::string_view error) const override {
    return "Vault error: " + std::string(error);
  }
  asio::awaitable<void> refuse(const RoadRefusal& refusal) override {
    refused = refusal;
    co_return;
  }
  asio::awaitable<bool> start() override {
    started = true;
    co_return accept_start;
  }
  asio::awaitable<bool> write(std::string_view text) override {
    writes.emplace_back(text);
    co_return writes.size() <= accepted_writes;
  }
  asio::awaitable<bool> finish() override {
    finished = true;
    co_return true;
  }
  asio::awaitable<void> fail(std::string text, RoadFailure where) override {
    failed = std::make_pair(std::move(text), where);
    co_return;
  }
  std::optional<asio::awaitable<void>> consumer_gone() override {
    if (!gone) return std::nullopt;
    return gone->wait();
  }
  bool records_cut_reply() const override { return records_cut; }
  std::string text() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  bool accept_start = true;
  std::size_t accepted_writes = SIZE_MAX;
  std::optional<RoadRefusal> refused;
  bool started = false;
  std::vector<std::string> writes;
  bool finished = false;
  std::optional<std::pair<std::string, RoadFailure>> failed;
  // Set by the test: the consumer as its transport would tell it gone.
  std::shared_ptr<ConsumerGone> gone;
  bool records_cut = false;
};

// The consumer goes `after` from now, whatever the road awaits then.
asio::awaitable<void> consumer_goes(std::shared_ptr<ConsumerGone> gone, std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  gone->set();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The vault's answer, whatever it is asked.
asio::awaitable<StreamMessage> answer_with(const StreamMessage* answer) {
  co_return *answer;
}

class ProviderRoadTest : public test::TxDbTest {
 protected:
  void SetUp() override {
    TxDbTest::SetUp();
    llm.set_models({test::FakeModel{.name = "m1", .loaded = true}});
    auto registry = wait(test::one_server_registry(llm, "vllm"));
    ASSERT_TRUE(registry) << registry.error();
    auto context = std::make_shared<RoadContext>(db());
    context->config = std::make_shared<SharedClientConfig>();
    context->config->update([](ClientConfig& config) {
      config.swarms.push_back(SwarmMembership{.swarm_id = kSwarm, .p2p_token = "token"});
      config.clusters.push_back(ClusterMembership{.cluster_id = kCluster, .cluster_password = "pw"});
    });
    context->llm_registry = *registry;
    context->request_rates = rates;
    context->usage_sink = [this](const std::string& cluster) {
      return cluster == kCluster ? sink : std::shared_ptr<LobbySocketSink>();
    };
    ctx = context;
  }

  static json chat(bool stream) {
    return json{{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", stream}};
  }

  RoadRequest request(std::string req_id, std::string path = "/api/chat", json body = chat(true)) {
    return RoadRequest{.req_id = std::move(req_id),
                       .requester_id = ClientPeerId("peer-c"),
                       .network = RoadNetwork::swarm,
                       .network_id = kSwarm,
                       .path = std::move(path),
                       .body = std::move(body),
                       .approved_model = std::nullopt,
                       .own_peer_id = "peer-p"};
  }

  RecordingReply serve(RoadRequest request) {
    RecordingReply reply;
    serve(std::move(request), reply);
    return reply;
  }
  void serve(RoadRequest request, RecordingReply& reply) {
    wait(serve_road_request(ctx, std::move(request), reply));
  }

  TokenStatsView stats(const std::string& peer) {
    return rates->read([&](const TrackedRequests& tracked) {
      return update_peer_request_stats(tracked, peer, 0, unix_seconds_now());
    });
  }

  std::vector<LocalTransactionView> transactions(std::size_t count) {
    std::vector<LocalTransactionView> rows;
    for (int i = 0; i < 200 && rows.size() < count; ++i) {
      rows = wait(tx_db_list_transactions(db(), 100, 0)).value_or(std::vector<LocalTransactionView>{});
      if (rows.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rows;
  }

  std::size_t chat_requests() const {
    std::size_t n = 0;
    for (const auto& r : llm.requests()) n += r.path == "/v1/chat/completions" ? 1 : 0;
    return n;
  }

  FakeLlmServer llm{FakeLlmKind::openai};
  std::shared_ptr<RequestRateTracker> rates = std::make_shared<RequestRateTracker>();
  std::shared_ptr<test::CapturedSink> sink = std::make_shared<test::CapturedSink>();
  std::shared_ptr<RoadContext> ctx;
};

TEST_F(ProviderRoadTest, ChecksRefuseInTheirOrderBeforeTheServerIsAsked) {
  const auto block = [&] { ASSERT_TRUE(wait(tx_db_block_peer(db(), "peer-c", "local", std::nullopt))); };
  const auto unblock = [&] { ASSERT_TRUE(wait(tx_db_unblock_peer(db(), "peer-c"))); };
  const auto pause = [&](bool paused) {
    ctx->config->update([&](ClientConfig& config) {
      config.swarms[0].accepting_jobs = !paused;
      config.clusters[0].accepting_jobs = !paused;
    });
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void(RoadRequest&)> change;
    RoadRefusal::Reason reason;
    std::string text;
    std::function<void()> after;
  };
  const std::vector<Case> cases{
      {"blocked (and in maintenance)",
       [&] {
         block();
         pause(true);
       },
       [](RoadRequest&) {}, RoadRefusal::Reason::blocked, "Peer is blocked", [&] { unblock(); }},
      {"swarm in maintenance", [] {}, [](RoadRequest&) {}, RoadRefusal::Reason::maintenance,
       "Peer is in maintenance mode", [&] { pause(false); }},
      {"cluster in maintenance", [&] { pause(true); },
       [](RoadRequest& r) {
         r.network = RoadNetwork::cluster;
         r.network_id = kCluster;
       },
       RoadRefusal::Reason::maintenance, "Peer is in maintenance mode", [&] { pause(false); }},
      {"another model than the approved one", [] {}, [](RoadRequest& r) { r.approved_model = "m2"; },
       RoadRefusal::Reason::model_mismatch, "Model does not match approved connection", [] {}},
      {"a path that is no inference path", [] {}, [](RoadRequest& r) { r.path = "/api/pull"; },
       RoadRefusal::Reason::path, "Upstream error: path not allowed: /api/pull", [] {}},
      // The one attached server (which answers whatever model a request
      // names) is not asked in its place.
      {"a model no attached server hosts", [] {}, [](RoadRequest& r) { r.body["model"] = "m2"; },
       RoadRefusal::Reason::model_not_hosted, "No attached server hosts model 'm2'", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    RoadRequest r = request("r-refused");
    c.change(r);
    const RecordingReply got = serve(std::move(r));
    ASSERT_TRUE(got.refused);
    EXPECT_EQ(got.refused->reason, c.reason);
    EXPECT_EQ(got.refused->text, c.text);
    EXPECT_FALSE(got.started);
    c.after();
  }
  // Another network's maintenance refuses nothing here.
  ctx->config->update([](ClientConfig& config) { config.clusters[0].accepting_jobs = false; });
  EXPECT_FALSE(serve(request("r-served")).refused);
  EXPECT_EQ(chat_requests(), 1u);
  EXPECT_EQ(stats("peer-c").error_count, cases.size());
  EXPECT_EQ(stats("peer-c").total_requests, 1u);
}

TEST_F(ProviderRoadTest, AnOllamaChatServedAsChatCompletionsLeavesAsOllamaLinesAndIsAccounted) {
  ctx->config->update([](ClientConfig& config) { config.default_num_predict = 64; });
  const RecordingReply streamed = serve(request("r-stream"));
  EXPECT_TRUE(streamed.started && streamed.finished);
  EXPECT_FALSE(streamed.failed);
  std::string content;
  json last;
  for (const auto& line : lines_of(streamed.text())) {
    last = json::parse(line);
    if (last.contains("message")) content += last["message"]["content"].get<std::string>();
  }
  EXPECT_EQ(content, "hello");
  EXPECT_EQ(last, (json{{"done", true},
                        {"eval_count", 7},
                        {"message", {{"content", ""}, {"role", "assistant"}}},
                        {"model", "m1"},
                        {"prompt_eval_count", 11}}));
  // The server got a chat completion, shaped: usage asked for, the default applied.
  const json sent = json::parse(llm.requests().back().body);
  EXPECT_EQ(sent["stream_options"]["include_usage"], true);
  EXPECT_EQ(sent["options"]["num_predict"], 64);

  const RecordingReply whole = serve(request("r-whole", "/api/chat", chat(false)));
  EXPECT_EQ(json::parse(whole.text())["message"]["content"], "hello");

  const TokenStatsView figures = stats("peer-c");
  EXPECT_EQ(figures.total_requests, 2u);
  EXPECT_EQ(figures.session_tokens, 2u * (test::kFakePromptTokens + test::kFakeCompletionTokens));
  EXPECT_EQ(figures.bytes_received, streamed.text().size() + whole.text().size());
  EXPECT_GT(figures.bytes_sent, 0u);
  EXPECT_EQ(figures.last_model, "m1");

  const auto rows = transactions(2);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.role, "provider");
    EXPECT_EQ(row.consumer_peer_id, "peer-c");
    EXPECT_EQ(row.provider_peer_id, "peer-p");
    EXPECT_EQ(row.total_tokens, test::kFakePromptTokens + test::kFakeCompletionTokens);
  }
}

TEST_F(ProviderRoadTest, AClusterRequestIsReportedToItsSessionAndRecorded) {
  RoadRequest r = request("c-1", "/v1/chat/completions", chat(true));
  r.network = RoadNetwork::cluster;
  r.network_id = kCluster;
  const RecordingReply got = serve(std::move(r));
  EXPECT_TRUE(got.finished);
  EXPECT_NE(got.text().find("data: [DONE]"), std::string::npos);
  ASSERT_EQ(transactions(1).size(), 1u);
  for (int i = 0; i < 200 && sink->frames().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 1u);
  const json& report = frames.front();
  EXPECT_EQ(report["role"], "provider");
  EXPECT_EQ(report["peer_id"], "peer-p");
  EXPECT_EQ(report["remote_peer_id"], "peer-c");
  EXPECT_EQ(report["bytes_sent"], got.text().size());
  EXPECT_EQ(report["total_tokens"], test::kFakePromptTokens + test::kFakeCompletionTokens);
}

TEST_F(ProviderRoadTest, FailuresAfterTheStartEndTheReplyWithTheirTextsAndRecordNothing) {
  // The reply breaks off: what came went out first.
  llm.set_chat_pieces({"data: partial\n"}, true);
  RecordingReply cut = serve(request("f-cut", "/v1/chat/completions"));
  EXPECT_EQ(cut.text(), "data: partial\n");
  ASSERT_TRUE(cut.failed);
  EXPECT_TRUE(cut.failed->first.starts_with("Upstream error: ")) << cut.failed->first;
  EXPECT_EQ(cut.failed->second, RoadFailure::reply_stream);
  EXPECT_FALSE(cut.finished);

  // A transport that cannot take more, or cannot start, ends it too.
  llm.set_chat_pieces({"data: one\n", "data: two\n"});
  RecordingReply stopped;
  stopped.accepted_writes = 0;
  serve(request("f-stopped", "/v1/chat/completions"), stopped);
  EXPECT_FALSE(stopped.finished);
  EXPECT_FALSE(stopped.failed);
  const std::size_t asked = chat_requests();
  RecordingReply unstarted;
  unstarted.accept_start = false;
  serve(request("f-unstarted"), unstarted);
  EXPECT_EQ(chat_requests(), asked);

  // The server refuses.
  llm.fail_path("/v1/chat/completions", FakeReply::text(500, "boom"));
  RecordingReply refused = serve(request("f-500"));
  EXPECT_TRUE(refused.started);
  ASSERT_TRUE(refused.failed);
  EXPECT_EQ(refused.failed->first, "Upstream error: upstream 500 Internal Server Error: boom");
  EXPECT_EQ(refused.failed->second, RoadFailure::server_call);

  // A stream that carried no chat event (junk, then the end marker) is no
  // answer on either path: what came went out, then the failure.
  llm.clear_failures();
  llm.set_chat_pieces({"data: zzz\n\n", "data: [DONE]\n\n"});
  for (const std::string path : {"/v1/chat/completions", "/api/chat"}) {
    RecordingReply junk = serve(request("f-junk" + path, path));
    ASSERT_TRUE(junk.failed) << path;
    EXPECT_EQ(junk.failed->first, "Upstream error: LLM server stream carried no event") << path;
    EXPECT_EQ(junk.failed->second, RoadFailure::reply_stream) << path;
    EXPECT_FALSE(junk.finished) << path;
  }

  EXPECT_EQ(stats("peer-c").error_count, 6u);
  EXPECT_EQ(stats("peer-c").total_requests, 0u);
  EXPECT_TRUE(wait(tx_db_list_transactions(db(), 100, 0)).value().empty());
}

// The consumer goes while its reply's server is still working (a long pause
// between two pieces): the road stops reading at once and lets the server's
// connection go, so that the server can stop generating, and nothing more is
// written. A transport whose cut replies count as served (a plaintext data
// channel) has the request recorded and reported with what had come up to the
// cut; any other counts it as failed and records nothing. A consumer gone
// before the server's reply began was served nothing either way.
TEST_F(ProviderRoadTest, AGoneConsumerStopsTheReadingOfItsReplyAndLetsTheServerGo) {
  std::atomic<std::size_t> abandoned{0};
  llm.http().on_abandoned([&](const test::RecordedRequest&, std::size_t, std::size_t) { ++abandoned; });
  // The server counts its tokens in every event, and thinks long before its third word.
  const auto event = [](const std::string& word, std::uint32_t completion) {
    const json usage{
        {"prompt_tokens", 11}, {"completion_tokens", completion}, {"total_tokens", 11 + completion}};
    const json delta{{"choices", {{{"index", 0}, {"delta", {{"content", word}}}}}}, {"usage", usage}};
    return test::FakePiece{"data: " + delta.dump() + "\n\n", std::chrono::milliseconds(0)};
  };
  std::vector<test::FakePiece> pieces{event("one ", 1), event("two ", 2), event("three ", 3),
                                      event("four", 4)};
  pieces[2].delay = std::chrono::seconds(20);
  const std::string first_two = pieces[0].data + pieces[1].data;

  struct Case {
    const char* req_id;
    bool records_cut;
    std::chrono::milliseconds head_delay;  // before the server's reply begins
  };
  const std::vector<Case> cases{
      {"g-sealed", false, std::chrono::milliseconds(0)},
      {"g-plain-unanswered", true, std::chrono::seconds(20)},
      {"g-plain", true, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req_id);
    FakeReply reply_of_server = FakeReply::chunked(200, "text/event-stream", pieces);
    reply_of_server.delay = c.head_delay;
    llm.http().on("POST", "/v1/chat/completions", reply_of_server);
    RecordingReply reply;
    reply.records_cut = c.records_cut;
    reply.gone = std::make_shared<ConsumerGone>(runtime_.executor());
    platform::runtime::spawn(runtime_.executor(), "consumer goes",
                             consumer_goes(reply.gone, std::chrono::milliseconds(500)));
    RoadRequest r = request(c.req_id, "/v1/chat/completions");
    r.network = RoadNetwork::cluster;
    r.network_id = kCluster;
    const auto asked = std::chrono::steady_clock::now();
    serve(std::move(r), reply);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(10)) << "the road read on after its consumer had gone";
    EXPECT_EQ(reply.text(), c.head_delay.count() > 0 ? "" : first_two);
    EXPECT_FALSE(reply.finished);
    EXPECT_FALSE(reply.failed) << reply.failed->first;  // nobody is left to tell
  }
  // The server sees its client go and stops (it notices within about a second).
  for (int i = 0; i < 500 && abandoned < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(abandoned, 2u);

  // Only the plaintext reply cut after it began is recorded (its hand-off
  // came last), with the figures of what came up to the cut.
  const auto rows = transactions(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].req_id, "g-plain");
  EXPECT_EQ(rows[0].role, "provider");
  EXPECT_EQ(rows[0].consumer_peer_id, "peer-c");
  EXPECT_EQ(rows[0].total_tokens, 13u);
  for (int i = 0; i < 200 && sink->frames().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["req_id"], "g-plain");
  EXPECT_EQ(frames[0]["role"], "provider");
  EXPECT_EQ(frames[0]["completion_tokens"], 2);
  EXPECT_EQ(frames[0]["bytes_sent"], first_two.size());
  // The cut that was served counts as finished, the others as failed.
  EXPECT_EQ(stats("peer-c").total_requests, 1u);
  EXPECT_EQ(stats("peer-c").error_count, 2u);

  // A consumer that stays is read its whole reply, however long the pause.
  pieces[2].delay = std::chrono::milliseconds(300);
  llm.http().on("POST", "/v1/chat/completions", FakeReply::chunked(200, "text/event-stream", pieces));
  RecordingReply stays;
  stays.gone = std::make_shared<ConsumerGone>(runtime_.executor());
  serve(request("g-stays", "/v1/chat/completions"), stays);
  EXPECT_TRUE(stays.finished);
  EXPECT_NE(stays.text().find("three"), std::string::npos) << stays.text();
}

TEST_F(ProviderRoadTest, TheVaultsSealedReplyIsOpenedAndItsFailuresKeepTheirTexts) {
  const auto key = derive_session_key(derive_room_root("token", kSwarm), "r", "room");
  ReplySeal seal{key, derive_room_root("token", kSwarm), kSwarm, 1};
  StreamMessage answer;
  ctx->vault = [answer = &answer](const EncryptedProxyRequest&) { return answer_with(answer); };
  const auto through_vault = [&](const char* req_id) {
    RoadRequest r = request(req_id, "/v1/chat/completions", chat(false));
    r.seal = seal;
    r.vault_request = EncryptedProxyRequest{.req_id = req_id};
    return serve(std::move(r));
  };
  const std::string text = R"({"usage":{"completion_tokens":3,"prompt_tokens":2,"total_tokens":5}})";
  answer = seal_whole_reply(seal, "v-ok", "/v1/chat/completions", text);
  const RecordingReply served = through_vault("v-ok");
  EXPECT_EQ(served.text(), text);
  EXPECT_TRUE(served.finished);

  answer = encrypted_error_reply("v-err", 1, "Sidecar IPC error: early eof");
  const RecordingReply failed = through_vault("v-err");
  ASSERT_TRUE(failed.failed);
  EXPECT_EQ(failed.failed->first, "Sidecar IPC error: early eof");
  EXPECT_EQ(failed.failed->second, RoadFailure::vault);

  answer = StreamMessage{Pong{}};
  EXPECT_EQ(through_vault("v-odd").failed->first, "Vault error: unexpected reply from the inference vault");
  // The attached server was never asked; the vault's run was counted once.
  EXPECT_EQ(chat_requests(), 0u);
  EXPECT_EQ(stats("peer-c").total_requests, 1u);
  EXPECT_EQ(stats("peer-c").session_tokens, 5u);
}

// Each warning of a peer's connection view, caused by what the peer's
// requests do on the road.
TEST_F(ProviderRoadTest, EveryWarningOfAPeersViewComesFromItsRequests) {
  // Each duration the tracker measures is 121 s long on this clock.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  rates = std::make_shared<RequestRateTracker>([now] {
    *now += std::chrono::seconds(121);
    return *now;
  });
  ctx->request_rates = rates;
  llm.set_chat_pieces({R"(data: {"choices":[]})"
                       "\n",
                       "data: [DONE]\n"});
  const auto run = [&](const std::string& peer, int requests, json body) {
    for (int i = 0; i < requests; ++i) {
      RoadRequest r = request(peer + "-" + std::to_string(i), "/v1/chat/completions", body);
      r.requester_id = ClientPeerId(peer);
      serve(std::move(r));
    }
  };
  json large = chat(true);
  large["messages"][0]["content"] = std::string(kLargePayloadBytes, 'x');
  const struct {
    std::string peer;
    std::function<void()> requests;
    std::vector<std::string> warnings;
  } cases[] = {
      {"quick",
       [&] { run("quick", static_cast<int>(kHighRequestRate) + 1, chat(true)); },
       {"high_request_rate", "slow_response"}},
      {"calm", [&] { run("calm", static_cast<int>(kHighRequestRate), chat(true)); }, {"slow_response"}},
      {"big", [&] { run("big", 1, large); }, {"large_payload"}},
      // Last: the server's failure stays set.
      {"failing",
       [&] {
         run("failing", 1, chat(true));
         llm.fail_path("/v1/chat/completions", FakeReply::text(500, "boom"));
         run("failing", 2, chat(true));
       },
       {"high_error_rate"}},
  };
  for (const auto& c : cases) {
    c.requests();
    EXPECT_EQ(stats(c.peer).warnings, c.warnings) << c.peer;
  }
}

}  // namespace
}  // namespace zurera
