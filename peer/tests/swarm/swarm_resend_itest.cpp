// A consumer's request whose connection closed before any byte of the reply
// arrived is sent again to its provider (dialled anew, the request waits for
// the connection); never once part of the reply has reached the local
// request, which then ends with an error instead of a doubled reply; never
// after the dial again failed (it may have been served), when it ends with the
// disconnection's text; and only a bounded number of times.
//
// A sealed request sent again is sealed anew: its reply opens with the key of
// the send that reached the provider. A provider that already had the request
// answers it from its first run: its server sees one POST.
//
// The provider is a bare libp2p node of the test that plays its part by
// script (encryption off: it is sent the proof, then the plaintext request),
// reached through a gate on 127.0.0.1 that refuses the first connections it
// is given and forwards the later ones.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "peer/tests/support/reply_collect.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/streamed_post.hpp"
#include "peer/tests/swarm/swarm_fixture.hpp"
#include "peer/tests/swarm/swarm_gate.hpp"
#include "peer/tests/swarm/swarm_port_fixture.hpp"
#include "peer/tests/swarm/swarm_proxy_fixture.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_proxy.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera::test {
namespace {

namespace libp2p = platform::libp2p;
namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

constexpr const char* kResendSwarm = "s1";
constexpr const char* kResendToken = "swarm-resend-token";

// What the scripted provider does with the n-th plaintext request it is sent (from 1).
enum class Act {
  close,            // closes the connection without a word
  part_then_close,  // sends the first line of the reply, then closes
  answer,           // answers the whole reply
};

constexpr std::string_view kFirstLine = "data: one\n";
constexpr std::string_view kWholeReply = "data: one\ndata: two\n";

class ScriptedProvider {
 public:
  ScriptedProvider(asio::any_io_executor executor, std::vector<Act> script)
      : node_(bare_node(executor, libp2p::Keypair::generate())), script_(std::move(script)) {
    (void)node_->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  }
  const std::shared_ptr<libp2p::Node>& node() const { return node_; }
  int requests() const { return requests_.load(); }

  // Until `listening`: the port the node listens on.
  asio::awaitable<std::uint16_t> listening() {
    for (;;) {
      auto event = co_await node_->next_event();
      if (auto* listen = std::get_if<libp2p::NewListenAddr>(&event)) {
        const auto text = listen->address.to_string();
        co_return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind('/') + 1)));
      }
    }
  }

  // Connects to the consumer and announces the model with `announced` as its address, then plays the script.
  static asio::awaitable<void> run(std::shared_ptr<ScriptedProvider> self, libp2p::Multiaddr consumer,
                                   std::string announced) {
    co_await self->play(std::move(consumer), std::move(announced));
  }

 private:
  asio::awaitable<void> play(libp2p::Multiaddr consumer, std::string announced) {
    (void)node_->dial(consumer);
    const libp2p::PeerId consumer_id = *consumer.peer_id();
    CatalogSync sync;
    sync.peer_id = "scripted-provider";
    sync.models = {json{{"name", "m1"}}};
    sync.accepting_jobs = true;
    sync.listen_addrs = {announced};
    (void)node_->send_request(consumer_id, encode_proxy_line(StreamMessage{sync}));
    for (;;) {
      auto event = co_await node_->next_event();
      auto* inbound = std::get_if<libp2p::InboundRequest>(&event);
      if (!inbound) continue;
      auto message = decode_proxy_line(inbound->request);
      if (!message) continue;
      auto* request = std::get_if<ProxyRequest>(&message->value);
      if (!request) {
        (void)node_->send_response(std::move(inbound->channel), encode_proxy_line(StreamMessage{Pong{}}));
        continue;
      }
      const std::size_t turn = static_cast<std::size_t>(requests_++);
      const Act act = turn < script_.size() ? script_[turn] : Act::answer;
      if (act == Act::answer) {
        ProxyResponse whole{
            .req_id = request->req_id, .body = std::string(kWholeReply), .error = std::nullopt};
        (void)node_->send_response(std::move(inbound->channel), encode_proxy_line(StreamMessage{whole}));
        continue;
      }
      if (act == Act::part_then_close) {
        const StreamMessage part{
            ProxyResponseChunk{.req_id = request->req_id, .chunk = std::string(kFirstLine)}};
        const bool delivered = co_await ping_like(consumer_id, part);
        EXPECT_TRUE(delivered);
      }
      node_->disconnect(consumer_id);
    }
  }

  // Sends a message as a request of our own and waits for its answer.
  asio::awaitable<bool> ping_like(const libp2p::PeerId& peer, const StreamMessage& message) {
    const auto id = node_->send_request(peer, encode_proxy_line(message));
    for (;;) {
      auto event = co_await node_->next_event();
      if (auto* answer = std::get_if<libp2p::ResponseReceived>(&event); answer && answer->request_id == id)
        co_return true;
      if (auto* failed = std::get_if<libp2p::OutboundFailure>(&event); failed && failed->request_id == id)
        co_return false;
    }
  }

  std::shared_ptr<libp2p::Node> node_;
  std::vector<Act> script_;
  std::atomic<int> requests_ = 0;
};

struct ResendCase {
  const char* name;
  std::vector<Act> script;
  int refused_dials;
  // The reply the local request gets: its text, and its error's beginning
  // (any of these; none: no error).
  std::string text;
  std::vector<std::string> error_prefixes;
  // Seen by the provider, and dials through the gate. A resend may still go
  // out on the closing connection before its close is seen, which then takes
  // the place of one dial (and of the request the dial would have carried).
  int requests_at_least;
  int requests_at_most;
  int dials_at_least;
  int dials_at_most;
};

class SwarmResendTest : public SwarmCores {
 protected:
  CollectedReply run_case(const ResendCase& c, int& requests_seen, int& dials) {
    ScopedEnv off("ZURERA_E2EE_ENABLED", "0");
    SwarmNodeSettings settings = fast_local_settings();
    settings.proxy_reply_timeout = std::chrono::seconds(5);
    Core consumer = make_core("peer-consumer", settings);
    auto context = std::make_shared<SwarmNodeContext>(*consumer.context);
    context->handlers = swarm_proxy_handlers();
    context->request_rates = std::make_shared<RequestRateTracker>();
    ClientConfig config;
    config.swarms.push_back(SwarmMembership{.swarm_id = kResendSwarm, .p2p_token = kResendToken});
    context->config = std::make_shared<SharedClientConfig>(std::move(config));
    auto listed = std::make_shared<std::atomic<bool>>(false);
    context->catalog.swarm_models = [listed](const std::string&, ModelList models) {
      if (!models.empty()) *listed = true;
    };
    consumer.context = context;
    auto commands = make_proxy_command_channel(runtime_.executor());
    auto task = run_node(SwarmNodeInputs{.context = consumer.context,
                                         .swarm_id = kResendSwarm,
                                         .p2p_token = kResendToken,
                                         .bootnodes = {},
                                         .proxy_commands = commands,
                                         .model_starts = nullptr});
    const std::string consumer_address = announce_of(consumer, kResendSwarm);

    auto provider = std::make_shared<ScriptedProvider>(runtime_.executor(), c.script);
    const std::uint16_t port = runtime_.block_on(provider->listening());
    auto gate = std::make_shared<Gate>(runtime_.executor(), port, c.refused_dials);
    gate->start();
    const std::string announced = "/ip4/127.0.0.1/tcp/" + std::to_string(gate->port()) + "/p2p/" +
                                  provider->node()->local_peer_id().to_string();
    asio::co_spawn(runtime_.executor(),
                   ScriptedProvider::run(provider, *libp2p::Multiaddr::parse(consumer_address), announced),
                   asio::detached);
    EXPECT_TRUE(eventually([&] { return listed->load(); }));

    CollectedReply got = runtime_.block_on(
        [](std::shared_ptr<ProxyCommandChannel> channel) -> asio::awaitable<CollectedReply> {
          auto reply = make_proxy_reply_channel(co_await asio::this_coro::executor);
          ProxyCommand command{.model = "m1",
                               .path = "/v1/chat/completions",
                               .peer_id = std::nullopt,
                               .cluster_id = std::nullopt,
                               .swarm_id = SwarmId(kResendSwarm),
                               .body = json{{"model", "m1"}, {"stream", true}},
                               .reply = std::move(reply.sender)};
          co_await channel->async_send(boost::system::error_code(), std::move(command), asio::use_awaitable);
          co_return co_await collect_reply(reply.receiver);
        }(commands));
    requests_seen = provider->requests();
    dials = gate->connections();
    gate->close();
    runtime_.block_on(stop(task));
    runtime_.block_on([](std::shared_ptr<libp2p::Node> node) -> asio::awaitable<void> {
      node->shutdown();
      co_return;
    }(provider->node()));
    return got;
  }
};

TEST_F(SwarmResendTest, AFailedDeliveryIsSentAgainUnlessPartOfTheReplyArrived) {
  // The two texts of a disconnection, whichever of the close and the request's failure is seen first.
  const std::vector<std::string> disconnected = {
      "Provider scripted-provider disconnected before its reply was complete",
      "Swarm proxy request failed: connection closed before the response arrived"};
  const int resends = static_cast<int>(kSwarmRequestResends);
  const std::vector<ResendCase> cases = {
      {.name = "closed before any reply, the provider dialled again",
       .script = {Act::close},
       .refused_dials = 0,
       .text = std::string(kWholeReply),
       .requests_at_least = 2,
       .requests_at_most = 2,
       .dials_at_least = 1,
       .dials_at_most = 1},
      {.name = "closed after part of the reply",
       .script = {Act::part_then_close},
       .refused_dials = 0,
       .text = std::string(kFirstLine),
       .error_prefixes = {""},
       .requests_at_least = 1,
       .requests_at_most = 1,
       .dials_at_least = 0,
       .dials_at_most = 0},
      // It may have been served: once its provider cannot be dialled again it ends at once.
      {.name = "closed before any reply, the dial again refused",
       .script = {Act::close},
       .refused_dials = 100,
       .error_prefixes = disconnected,
       .requests_at_least = 1,
       .requests_at_most = 1,
       .dials_at_least = 1,
       .dials_at_most = 1},
      {.name = "closed before any reply every time",
       .script = std::vector<Act>(kSwarmRequestResends + 1, Act::close),
       .refused_dials = 0,
       .error_prefixes = disconnected,
       .requests_at_least = resends,
       .requests_at_most = resends + 1,
       .dials_at_least = resends - 1,
       .dials_at_most = resends},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int requests_seen = 0;
    int dials = 0;
    const CollectedReply got = run_case(c, requests_seen, dials);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.text(), c.text);
    if (!c.error_prefixes.empty()) {
      ASSERT_TRUE(got.error);
      EXPECT_TRUE(std::any_of(c.error_prefixes.begin(), c.error_prefixes.end(),
                              [&](const std::string& prefix) { return got.error->starts_with(prefix); }))
          << *got.error;
    } else {
      EXPECT_FALSE(got.error) << *got.error;
    }
    EXPECT_GE(requests_seen, c.requests_at_least);
    EXPECT_LE(requests_seen, c.requests_at_most);
    EXPECT_GE(dials, c.dials_at_least);
    EXPECT_LE(dials, c.dials_at_most);
  }
}

// A real provider (a node of the swarm serving from a fake server, encryption
// on) behind the gate: the gate cuts the connection while the sealed request
// is on its way (the provider never gets it) or once the provider's server has
// it (before any byte of the reply; the provider answers the request sent
// again from its first run), and the consumer dials the provider again.
struct SealedResendCase {
  const char* name;
  bool stream;
  std::size_t cut_after_bytes;  // 0: cut once the provider's server has the request
  std::size_t served;           // requests the provider's server saw
};

// Each node announces an address where only the gate listens (another loopback
// address, the node's own port): the consumer reaches the provider through the
// gate, the provider never reaches the consumer by a dial of its own.
constexpr const char* kGateHost = "127.0.0.2";

// The two cores of `Cores` with the gate between them.
template <typename Cores>
class GatedCores : public Cores {
 protected:
  void adjust_settings(SwarmNodeSettings& settings) override {
    settings.announce_host = std::string(kGateHost);
  }
  void on_provider_listening(const std::string& address) override {
    const std::string tail = address.substr(address.find("/tcp/") + 5);
    const auto port = static_cast<std::uint16_t>(std::stoi(tail.substr(0, tail.find('/'))));
    gate = std::make_shared<Gate>(this->runtime_.executor(), port, 0,
                                  tcp::endpoint(asio::ip::make_address(kGateHost), port));
    gate->start();
  }
  void TearDown() override {
    Cores::TearDown();
    if (gate) gate->close();
  }
  std::shared_ptr<Gate> gate;
};

class SwarmSealedResendTest : public GatedCores<SwarmProxyCores>,
                              public testing::WithParamInterface<SealedResendCase> {};

TEST_P(SwarmSealedResendTest, ASealedRequestSentAgainIsSealedAnewAndItsReplyOpens) {
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", std::nullopt);
  const SealedResendCase& c = GetParam();
  SCOPED_TRACE(c.name);
  const bool cut_on_the_way = c.cut_after_bytes > 0;
  const std::string content(8192, 'x');  // the sealed request is far larger than the nodes' other lines
  json body = chat_body(c.stream);
  body["messages"][0]["content"] = content;
  if (cut_on_the_way) {
    gate->cut(0, c.cut_after_bytes);
  } else {
    // The server holds its answer until the connection has been cut.
    FakeReply slow =
        FakeReply::json(200, json::parse(FakeLlmServer::whole_chat("m1", "hello", std::nullopt)));
    slow.delay = std::chrono::seconds(1);
    llm.fail_path("/v1/chat/completions", slow);
  }
  auto pending = asio::co_spawn(runtime_.executor(), collect(consumer_commands, body, "/v1/chat/completions"),
                                asio::use_future);
  if (!cut_on_the_way) {
    ASSERT_TRUE(eventually([&] { return !llm.requests().empty(); }));
    gate->cut(0);
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const CollectedReply got = pending.get();
  EXPECT_TRUE(gate->was_cut());
  EXPECT_FALSE(got.timed_out);
  EXPECT_FALSE(got.error) << *got.error;
  if (c.stream) {
    EXPECT_NE(got.text().find("hello"), std::string::npos) << got.text();
    EXPECT_NE(got.text().find("data: [DONE]"), std::string::npos) << got.text();
  } else {
    EXPECT_EQ(json::parse(got.text())["choices"][0]["message"]["content"], "hello") << got.text();
  }
  const auto seen = llm.requests();
  EXPECT_EQ(seen.size(), c.served);
  for (const auto& request : seen) EXPECT_EQ(json::parse(request.body)["messages"][0]["content"], content);
  // The first connection and the one the request was served on.
  EXPECT_GE(gate->connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cuts, SwarmSealedResendTest,
                         testing::Values(SealedResendCase{"cut on its way", true, 4096, 1},
                                         SealedResendCase{"cut once the server has it, before any reply byte",
                                                          false, 0, 1}));

// The consumer's local port in front of the two cores, the gate between the
// cores as above: the connection is cut once the provider's server has the
// request and before any byte of its reply, so the consumer sends the request
// again. The provider answers the resent request from its first run: the
// client gets the whole answer, and the server saw one POST (RFC 9110 §9.2.2:
// a POST is not repeated on a retry the client did not ask for).
struct AnsweredOnceCase {
  const char* name;
  const char* path;
  bool stream;
  bool e2ee;
  bool sidecar;  // the provider's inference vault serves it
  const char* content_type;
  std::string reply;   // the server's, held until after the cut
  std::string answer;  // what the client's body holds
};

class SwarmAnsweredOnceTest : public GatedCores<SwarmPortCores> {
 protected:
  // The server's POSTs to `path`.
  std::size_t posts(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : llm.requests()) n += request.method == "POST" && request.path == path;
    return n;
  }
};

TEST_F(SwarmAnsweredOnceTest, AResentRequestIsAnsweredFromItsFirstRunAndTheServerSeesOnePost) {
  std::string sse;
  for (const auto& event : FakeLlmServer::sse_chat_events("swarm-chat", "hello", std::nullopt, true))
    sse += event;
  const std::vector<AnsweredOnceCase> cases = {
      {"chat completions, whole", "/v1/chat/completions", false, true, false, "application/json",
       FakeLlmServer::whole_chat("swarm-chat", "hello", std::nullopt), R"("content":"hello")"},
      {"chat completions, streamed", "/v1/chat/completions", true, true, false, "text/event-stream", sse,
       "data: [DONE]"},
      {"ollama chat, streamed", "/api/chat", true, true, false, "application/x-ndjson",
       FakeLlmServer::ndjson_chat("swarm-chat", "hello"), R"("done":true)"},
      {"chat completions, whole, encryption off", "/v1/chat/completions", false, false, false,
       "application/json", FakeLlmServer::whole_chat("swarm-chat", "hello", std::nullopt),
       R"("content":"hello")"},
      {"chat completions, streamed, through the inference vault", "/v1/chat/completions", true, true, true,
       "text/event-stream", sse, "data: [DONE]"},
  };
  start_vault();
  ScopedEnv socket_setting("ZURERA_INFERENCE_IPC_SOCKET", std::nullopt);
  for (const AnsweredOnceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv e2ee("ZURERA_E2EE_ENABLED", c.e2ee ? std::nullopt : std::optional<std::string>("0"));
    ScopedEnv sidecar("ZURERA_INFERENCE_SIDECAR", c.sidecar ? std::optional<std::string>("1") : std::nullopt);
    FakeReply slow = FakeReply::text(200, c.reply, c.content_type);
    slow.delay = std::chrono::seconds(1);
    llm.fail_path(c.path, slow);
    const std::size_t before = posts(c.path);
    const json body = {{"model", "swarm-chat"},
                       {"stream", c.stream},
                       {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
    auto pending = asio::co_spawn(fx.runtime.executor(), post_streamed(fx.base_url() + c.path, body.dump()),
                                  asio::use_future);
    ASSERT_TRUE(eventually([&] { return posts(c.path) > before; }));
    gate->cut(0);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const StreamedReply got = pending.get();
    EXPECT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.ending, "end");
    EXPECT_NE(got.body.find("hello"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find(c.answer), std::string::npos) << got.body;
    EXPECT_EQ(got.body.find(R"("error")"), std::string::npos) << got.body;
    EXPECT_EQ(posts(c.path) - before, 1u);
  }
  EXPECT_TRUE(gate->was_cut());
}

}  // namespace
}  // namespace zurera::test
