// The encrypted data-channel service over a real channel: two webrtcbin peer
// connections in one process, the service's hooks on both ends (or a raw end
// that records what arrives), a fake Ollama server behind the provider, a
// real store file on each side and the lobby usage reports captured; with the
// inference sidecar on, the provider's real vault listens on its Unix socket
// in the same process.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cluster/dc_hooks.hpp"
#include "cluster/dc_seal.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/captured_sink.hpp"
#include "peer/tests/support/one_server_registry.hpp"
#include "peer/tests/support/reply_collect.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/blocking_pools.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "platform/webrtc/tests/loopback_pair.hpp"
#include "sidecar/vault_listener.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/transaction_listing.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

// A chat event: a streamed chat completion that carries none is no answer.
const std::string kEvent = "data: {\"choices\":[]}\n";

namespace asio = boost::asio;
using Json = nlohmann::json;
using platform::webrtc::DataChannel;
using platform::webrtc::testing::loopback_config;
using platform::webrtc::testing::LoopbackPair;
using test::FakeLlmKind;
using test::FakeLlmServer;
using test::FakeModel;
using test::ScopedEnv;

// The memberships, the channel ends and the usage sinks agree on this id; books() gives no sink
// for another cluster.
constexpr const char* kCluster = "c1";
constexpr const char* kConsumer = "peer-consumer";
constexpr const char* kProvider = "peer-provider";

using test::CapturedSink;

// Takes the receiver by value, so it lives in this coroutine's frame for as long as
// collect_reply() uses it by reference.
asio::awaitable<test::CollectedReply> collect(ProxyReplyReceiver receiver) {
  co_return co_await test::collect_reply(receiver);
}

// Both sides are given the same cluster and password, from which they derive the same room key.
// The shared wrapper lets a test change the configuration while the channel is open.
std::shared_ptr<SharedClientConfig> member_config(const std::string& peer_id, const std::string& password) {
  ClientConfig config;
  config.peer_id = peer_id;
  config.clusters.push_back(ClusterMembership{.cluster_id = kCluster, .cluster_password = password});
  return std::make_shared<SharedClientConfig>(std::move(config));
}

// A small request that fits in one frame once sealed. Tests that need a larger one replace the
// content of its single message.
Json chat(std::string model = "m1") {
  return Json{
      {"model", std::move(model)}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}};
}

// Holds a consumer and a provider that talk over one loopback channel. ask() sends a request
// through the consumer's hooks; the provider's hooks check it, pass it to the fake server and send
// the reply back, which is collected as text or an error. Two loops are involved: runtime_ has its
// own thread for the registry setup and the vault, while the channel's loop moves only inside
// pair.run() and pair.run_until(). Usage reports and stored transactions are written after the
// reply, so tests wait for them.
class DcServiceTest : public ::testing::Test {
 protected:
  DcServiceTest() : runtime_(1) {}

  // The registry has to exist before the books, because books() puts the pointer into each
  // context.
  void SetUp() override {
    llm.set_models({FakeModel{.name = "m1", .loaded = true}, FakeModel{.name = "m2", .loaded = true}});
    auto made = runtime_.block_on(test::one_server_registry(llm));
    ASSERT_TRUE(made) << made.error();
    registry = *made;
    provider_books = books(kProvider, "provider.db", provider_sink);
    consumer_books = books(kConsumer, "consumer.db", consumer_sink);
  }

  void TearDown() override {
    // The vault listeners are stopped first, while the runtime they run on and the store they use
    // still exist.
    for (auto& task : vault_tasks) runtime_.block_on(stop(task));
    // A usage record still being written resumes on the pair's loop when its
    // store job ends: the jobs must end while that loop exists, as the program
    // joins its pools before its loops go.
    platform::runtime::join_blocking_pools();
  }

  // The handle is a by-value parameter, so the coroutine frame keeps it until the stop has
  // finished.
  static asio::awaitable<void> stop(platform::tasks::TaskHandle task) {
    co_await task.stop(std::chrono::seconds(2));
  }

  // The provider's inference vault, over the provider's configuration, servers and store.
  void start_vault() {
    // Uses the provider's own configuration, registry and store, not copies, so a change made by a
    // test is seen by the vault and by the channel service alike.
    VaultContext context{.config = provider_books->context().config,
                         .registry = registry,
                         .db = provider_books->context().tx_db,
                         .proofs = std::make_shared<VaultProofs>()};
    vault_tasks.push_back(platform::tasks::spawn_stoppable(runtime_.executor(), "test inference vault",
                                                           run_inference_vault_listener(context, vault)));
    // The listener publishes its socket path in the endpoint that the books already share. An
    // empty path means it is not listening yet, so a request sent earlier would fail.
    ASSERT_TRUE(pair.run_until([&] { return !vault->path().empty(); }));
  }

  std::shared_ptr<DataChannelBooks> books(const std::string& peer_id, const std::string& file,
                                          const std::shared_ptr<CapturedSink>& sink) {
    // Each side gets its own database file, so a transaction found in one cannot have been written
    // by the other.
    auto db = open_tx_db_at((dir.path() / file).string());
    EXPECT_TRUE(db) << db.error();
    DataChannelServiceContext context(std::move(*db));
    context.config = member_config(peer_id, "pw");
    context.llm_registry = registry;
    context.request_rates = std::make_shared<RequestRateTracker>();
    // Shared from the start, although the vault may be started later or not at all; until then its
    // path stays empty.
    context.vault = vault;
    // A report for another cluster finds no sink, so the captured frames belong to kCluster.
    context.usage_sink = [sink](const std::string& cluster) {
      return cluster == kCluster ? sink : std::shared_ptr<LobbySocketSink>();
    };
    return std::make_shared<DataChannelBooks>(std::move(context));
  }

  // Opens the channel; an end without the service records the raw messages.
  // Both ends share this process's SCTP stack. Under heavy load, after a pair
  // that moved a lot of data, a new pair's association has been seen never to
  // come up although DTLS did; what is tested here is the service on an open
  // channel, so such a pair is made once more.
  void connect(bool consumer_service = true, bool provider_service = true,
               std::optional<std::string> approved = std::nullopt) {
    // Tries at most twice. An empty text means success; the second failure ends the calling test
    // step with its reason.
    std::string failed = try_connect(consumer_service, provider_service, approved);
    if (failed.empty()) return;
    std::fprintf(stderr, "the loopback pair did not open (%s); making it again\n", failed.c_str());
    pair.close_all();
    // Both ends start afresh, so that open flags and messages of the failed pair are not mistaken
    // for those of the new one.
    pair.a = {};
    pair.b = {};
    failed = try_connect(consumer_service, provider_service, approved);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  // Builds both connections, creates the channel on the consumer's side and installs the handlers
  // before negotiating, so that no early event is missed. Returns an empty text once both ends are
  // open, and otherwise the reason.
  std::string try_connect(bool consumer_service, bool provider_service, std::optional<std::string> approved) {
    auto a_pc = platform::webrtc::PeerConnection::create(pair.io.get_executor(), loopback_config());
    auto b_pc = platform::webrtc::PeerConnection::create(pair.io.get_executor(), loopback_config());
    if (!a_pc || !b_pc) return "no peer connection";
    pair.a.pc = *a_pc;
    pair.b.pc = *b_pc;
    // Created before the negotiation, so that the offer already describes a data channel.
    auto channel = pair.a.pc->create_data_channel("secure-chat");
    if (!channel) return channel.error();
    pair.a.channel = *channel;
    consumer_hooks = make_data_channel_hooks(consumer_books);
    provider_hooks = make_data_channel_hooks(provider_books);
    // The recording handlers note the opening and the raw messages. A service takes over
    // on_message alone, so an end that runs one still reports when it opens but records no
    // messages.
    DataChannel::Handlers a = platform::webrtc::testing::recording(pair.a);
    if (consumer_service) a.on_message = consumer_hooks.make_message_handler(consumer_end());
    pair.a.channel->start(std::move(a));
    // Without an approval list the provider is not tied to particular models. With one, the test
    // keeps this pointer and can add a model while the channel is open.
    approvals.reset();
    if (approved) {
      approvals = std::make_shared<ApprovedModels>();
      approvals->add(*approved);
    }
    // Runs later, during the negotiation, so provider_service is captured by value; the parameter
    // itself would be gone if the callback outlived this call.
    pair.b.pc->on_data_channel([this, provider_service](std::shared_ptr<DataChannel> remote) {
      pair.b.channel = remote;
      DataChannel::Handlers b = platform::webrtc::testing::recording(pair.b);
      if (provider_service) {
        DataChannelPeer peer{.cluster_id = kCluster,
                             .remote_peer_id = kConsumer,
                             .channel = remote,
                             .role = DataChannelRole::provider,
                             .approved_models = approvals};
        b.on_message = provider_hooks.make_message_handler(peer);
      }
      remote->start(std::move(b));
    });
    auto negotiated = pair.run(LoopbackPair::negotiate(pair.a.pc, pair.b.pc));
    if (!negotiated) return negotiated.error();
    // A finished negotiation does not mean the channel is usable, so both ends still have to
    // report that they are open.
    if (pair.run_until([&] { return pair.a.open && pair.b.open; }, std::chrono::seconds(15))) return {};
    // Gathers the state of both ends, so that connect() can print which side or layer did not come
    // up.
    std::ostringstream out;
    out << "open a=" << pair.a.open << " b=" << pair.b.open
        << " remote channel=" << (pair.b.channel != nullptr)
        << " connection a=" << int(pair.a.pc->connection_state())
        << " b=" << int(pair.b.pc->connection_state()) << " ice a=" << int(pair.a.pc->ice_connection_state())
        << " b=" << int(pair.b.pc->ice_connection_state());
    return out.str();
  }

  // Built anew on each call, because a second connection attempt replaces the channel. The message
  // handler and the outgoing requests both describe their peer this way, so a reply is matched to
  // the member the request went to.
  DataChannelPeer consumer_end() {
    return DataChannelPeer{.cluster_id = kCluster,
                           .remote_peer_id = kProvider,
                           .channel = pair.a.channel,
                           .role = DataChannelRole::consumer,
                           .approved_models = nullptr};
  }

  // What a local request gets back: the reply's text, or its error.
  struct Reply {
    std::string text;
    std::optional<std::string> error;
    bool timed_out = false;
  };

  // Sends a request on the consumer end; its reply goes to `reply`.
  void send_request(Json body, ProxyReplySender reply) {
    // The model is read from the body before the body is moved, which holds because designated
    // initialisers run in the order they are written. A body without a model is sent as "m1".
    ProxyCommand command{.model = body.value("model", "m1"),
                         .path = "/v1/chat/completions",
                         .peer_id = ClientPeerId(kProvider),
                         .cluster_id = ClusterId(kCluster),
                         .swarm_id = std::nullopt,
                         .body = std::move(body),
                         .reply = std::move(reply)};
    // The request is started but not awaited. It makes progress once the test drives the pair's
    // loop, so a caller can leave a reply unread.
    platform::runtime::spawn(pair.io.get_executor(), "test request",
                             consumer_hooks.send_proxy_request(consumer_end(), std::move(command)));
  }

  // Sends one request and drives the loop until its reply has ended, failed or timed out.
  Reply ask(Json body) {
    auto reply = make_proxy_reply_channel(pair.io.get_executor());
    send_request(std::move(body), std::move(reply.sender));
    const test::CollectedReply got = pair.run(collect(std::move(reply.receiver)));
    return Reply{got.text(), got.error, got.timed_out};
  }

  // Sends a raw text on the consumer end and returns the first frame the
  // provider sends back for `req_id` (a pong when it is empty).
  Json raw_exchange(const std::string& text, const std::string& req_id) {
    // Frames that arrived earlier are skipped, so an id can be used twice and the second answer is
    // the one returned. This needs a consumer end without the service, since a raw end is what
    // records messages.
    const std::size_t before = pair.a.received.size();
    auto sent = pair.run(pair.a.channel->send(text));
    EXPECT_TRUE(sent) << sent.error();
    Json found;
    // When the wait ends without a match, the result stays null.
    pair.run_until([&] {
      for (std::size_t i = before; i < pair.a.received.size(); ++i) {
        Json frame = Json::parse(pair.a.received[i]);
        if (req_id.empty() ? frame.value("type", "") == "pong" : frame.value("req_id", "") == req_id) {
          found = std::move(frame);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Asks the store again and again until a row appears, because the record is written after the
  // reply has ended. An empty result means that none came in time.
  std::vector<LocalTransactionView> transactions(const std::shared_ptr<DataChannelBooks>& side) {
    std::vector<LocalTransactionView> rows;
    pair.run_until([&] {
      auto listed = pair.run(tx_db_list_transactions(side->context().tx_db, 100, 0));
      rows = listed ? *listed : std::vector<LocalTransactionView>{};
      return !rows.empty();
    });
    return rows;
  }

  std::size_t chat_requests() const { return chat_bodies().size(); }

  // The fake also receives other requests, such as those for its model list, so the target is
  // checked before a body is counted as a chat.
  std::vector<Json> chat_bodies() const {
    std::vector<Json> bodies;
    for (const auto& request : llm.requests())
      if (request.target == "/v1/chat/completions") bodies.push_back(Json::parse(request.body));
    return bodies;
  }

  // Members are destroyed in reverse order, so the directory outlives the books, whose database
  // files lie in it, and the runtime outlives the registry and the vault tasks.
  test::TempDir dir;
  platform::runtime::Runtime runtime_;
  FakeLlmServer llm{FakeLlmKind::ollama};
  SharedLlmRegistry registry;
  std::shared_ptr<CapturedSink> provider_sink = std::make_shared<CapturedSink>();
  std::shared_ptr<CapturedSink> consumer_sink = std::make_shared<CapturedSink>();
  std::shared_ptr<DataChannelBooks> provider_books;
  std::shared_ptr<DataChannelBooks> consumer_books;
  DataChannelHooks consumer_hooks;
  DataChannelHooks provider_hooks;
  // What the provider end approved the consumer for (connect's `approved`).
  std::shared_ptr<ApprovedModels> approvals;
  LoopbackPair pair;
  std::shared_ptr<VaultEndpoint> vault = std::make_shared<VaultEndpoint>();
  std::vector<platform::tasks::TaskHandle> vault_tasks;
};

// One request is followed to its end on both sides: the reply text, the usage report to the lobby
// and the row in each side's store.
TEST_F(DcServiceTest, ASealedRequestIsServedStreamedBackAndAccountedOnBothSides) {
  // With the variable unset, requests are sealed.
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", std::nullopt);
  connect();
  const Reply reply = ask(chat());
  ASSERT_FALSE(reply.timed_out);
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_NE(reply.text.find("\"hello\""), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("data: [DONE]\n"), std::string::npos) << reply.text;

  // The reply can end before the reports are written, so both are awaited before front() is
  // called.
  ASSERT_TRUE(
      pair.run_until([&] { return !provider_sink->frames().empty() && !consumer_sink->frames().empty(); }));
  const Json provided = provider_sink->frames().front();
  const Json consumed = consumer_sink->frames().front();
  EXPECT_EQ(provided["type"], "reporttokenusage");
  EXPECT_EQ(provided["role"], "provider");
  EXPECT_EQ(provided["peer_id"], kProvider);
  EXPECT_EQ(provided["remote_peer_id"], kConsumer);
  EXPECT_EQ(consumed["role"], "consumer");
  EXPECT_EQ(consumed["peer_id"], kConsumer);
  EXPECT_EQ(consumed["remote_peer_id"], kProvider);
  // Both sides report the same id, and the id begins with the consumer's peer id and a colon.
  EXPECT_EQ(consumed["req_id"], provided["req_id"]);
  EXPECT_TRUE(consumed["req_id"].get<std::string>().starts_with(std::string(kConsumer) + ":"));
  for (const Json& report : {provided, consumed}) {
    EXPECT_EQ(report["model"], "m1");
    EXPECT_EQ(report["path"], "/v1/chat/completions");
    EXPECT_EQ(report["prompt_tokens"], test::kFakePromptTokens);
    EXPECT_EQ(report["completion_tokens"], test::kFakeCompletionTokens);
    EXPECT_EQ(report["total_tokens"], test::kFakePromptTokens + test::kFakeCompletionTokens);
  }
  // The counts mirror each other: what one side sent is what the other received, in both
  // directions.
  EXPECT_EQ(provided["bytes_received"], consumed["bytes_sent"]);
  EXPECT_EQ(provided["bytes_sent"], consumed["bytes_received"]);

  const auto provider_rows = transactions(provider_books);
  const auto consumer_rows = transactions(consumer_books);
  ASSERT_EQ(provider_rows.size(), 1u);
  ASSERT_EQ(consumer_rows.size(), 1u);
  EXPECT_EQ(provider_rows[0].role, "provider");
  EXPECT_EQ(provider_rows[0].consumer_peer_id, kConsumer);
  EXPECT_EQ(consumer_rows[0].role, "consumer");
  EXPECT_EQ(consumer_rows[0].provider_peer_id, kProvider);
  EXPECT_EQ(consumer_rows[0].total_tokens, test::kFakePromptTokens + test::kFakeCompletionTokens);
}

// The same large body is sent sealed and then in plain form over one channel. The switch works
// without reconnecting, so the setting is read for each request and not when the channel opens.
TEST_F(DcServiceTest, ARequestTooLargeForOneFrameTravelsInPiecesAndAPlainOneWhenEncryptionIsOff) {
  connect();
  Json large = chat();
  // Over 12,000 bytes, so the body cannot go in one frame, with characters of two, three and four
  // bytes in the middle.
  large["messages"][0]["content"] = std::string(6000, 'q') + "é€😀" + std::string(6000, 'r');
  {
    // The setting ends with its block, before the next one sets the opposite value.
    ScopedEnv e2ee("ZURERA_E2EE_ENABLED", "1");
    const Reply reply = ask(large);
    ASSERT_FALSE(reply.error) << *reply.error;
    EXPECT_NE(reply.text.find("\"hello\""), std::string::npos);
  }
  {
    ScopedEnv e2ee("ZURERA_E2EE_ENABLED", "0");
    const Reply reply = ask(large);
    ASSERT_FALSE(reply.error) << *reply.error;
    EXPECT_NE(reply.text.find("\"hello\""), std::string::npos);
  }
  const auto requests = llm.requests();
  ASSERT_EQ(chat_requests(), 2u);
  for (const auto& request : requests) {
    if (request.target != "/v1/chat/completions") continue;
    // The server must receive the content unchanged in both forms, multi-byte characters included.
    EXPECT_EQ(Json::parse(request.body)["messages"][0]["content"], large["messages"][0]["content"]);
  }
}

// Goes through the provider's refusals on one open channel. Configuration, approvals and blocks
// are changed between requests, and each change counts for the next request without a new
// connection.
TEST_F(DcServiceTest, RefusedRequestsEndWithThePartsTexts) {
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", std::nullopt);
  // The provider starts with an approval for m1 alone, although the fake server offers m1 and m2.
  connect(true, true, "m1");
  auto provider_config = provider_books->context().config;
  auto consumer_config = consumer_books->context().config;

  EXPECT_EQ(ask(chat("m2")).error, "Model does not match approved connection");
  // An approval given once the channel is open counts for its next requests.
  approvals->add("m2");
  EXPECT_EQ(ask(chat("m2")).error, std::nullopt);

  provider_config->update([](ClientConfig& config) { config.clusters[0].accepting_jobs = false; });
  EXPECT_EQ(ask(chat()).error, "Peer is in maintenance mode");
  // Accepting jobs is switched back on, so that the next refusal has the password as its cause.
  provider_config->update([](ClientConfig& config) { config.clusters[0].accepting_jobs = true; });

  // Another password is another room: its proof does not verify here.
  consumer_config->update([](ClientConfig& config) { config.clusters[0].cluster_password = "other"; });
  EXPECT_EQ(ask(chat()).error, "Proxy auth failed");
  consumer_config->update([](ClientConfig& config) { config.clusters[0].cluster_password = "pw"; });

  // The block comes last, because nothing in the test lifts it.
  auto blocked =
      pair.run(tx_db_block_peer(provider_books->context().tx_db, kConsumer, "local", std::nullopt));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(ask(chat()).error, "Peer is blocked");
  // Only the approved m2 reached the server, and only it was reported.
  EXPECT_EQ(chat_requests(), 1u);
  // The report follows the reply, so it is awaited first; then exactly one must be there, as the
  // refused requests are not reported.
  ASSERT_TRUE(pair.run_until([&] { return !provider_sink->frames().empty(); }));
  ASSERT_EQ(provider_sink->frames().size(), 1u);
  EXPECT_EQ(provider_sink->frames()[0]["model"], "m2");
}

// The consumer end is raw here, so the test can send frames that the service would not produce and
// read the answers directly.
TEST_F(DcServiceTest, SealedRequestsWithoutAGoodProofOrWithAlteredBytesAreRefused) {
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", std::nullopt);
  connect(false, true);
  const RoomKeyPair room = derive_room_keypair(derive_room_root("c1:pw", kCluster));
  const ClientConfig config = consumer_books->config();
  // Seals a small chat for the right room. The second argument selects the proof: a name makes one
  // for that peer, and nullopt leaves the proof out. The result is read as a whole-request frame,
  // which holds because chat() is short.
  const auto seal = [&](const std::string& req_id, std::optional<std::string> proof_peer) {
    const ProofMaker proof = [&config, proof_peer] {
      return proof_peer ? build_proxy_auth_proof(config, *proof_peer, kCluster, proxy_auth_now())
                        : std::nullopt;
    };
    auto sealed = seal_dc_request(room.public_key, proof, req_id, "/v1/chat/completions", kCluster, chat());
    EXPECT_TRUE(sealed);
    return std::get<EncryptedProxyRequest>(sealed->frames.front().value);
  };
  const auto error_of = [](const Json& frame) { return frame.value("error", std::string("<none>")); };

  EXPECT_EQ(error_of(raw_exchange(stream_message_to_json(StreamMessage{seal("r1", std::nullopt)}), "r1")),
            "Proxy auth required");
  // A proof of another member is not this channel's peer.
  EXPECT_EQ(error_of(raw_exchange(stream_message_to_json(StreamMessage{seal("r2", "peer-other")}), "r2")),
            "Proxy auth failed");
  // The proof is a good one and a single bit of the ciphertext is flipped, so the request passes
  // the proof check and fails at decryption.
  EncryptedProxyRequest tampered = seal("r3", kConsumer);
  tampered.ciphertext[0] ^= 1;
  EXPECT_TRUE(
      error_of(raw_exchange(stream_message_to_json(StreamMessage{tampered}), "r3")).starts_with("decrypt: "));
  // The same proof may not carry a request twice.
  const EncryptedProxyRequest good = seal("r4", kConsumer);
  const Json header = raw_exchange(stream_message_to_json(StreamMessage{good}), "r4");
  // The first frame of a served request is the stream header, not a piece of the answer.
  EXPECT_EQ(header.value("stream", false), true);
  ASSERT_TRUE(pair.run_until([&] { return !provider_sink->frames().empty(); }));
  raw_exchange(R"({"type":"ping"})", "");  // every piece of r4 is in before the pong
  const std::size_t served = pair.a.received.size();
  // The frame is the same to the last byte, proof included, so the refusal comes from the proof
  // having been used before. raw_exchange() skips the frames of the first reply under this id.
  EXPECT_EQ(error_of(raw_exchange(stream_message_to_json(StreamMessage{good}), "r4")), "Proxy auth failed");
  EXPECT_GT(served, 2u);

  // With encryption on, a plain request is answered in the plain form, so a sender that cannot
  // read sealed frames still gets the reason.
  const Json refused =
      raw_exchange(R"({"type":"proxyrequest","req_id":"r5","path":"/v1/chat/completions","body":{}})", "r5");
  EXPECT_EQ(refused, (Json{{"type", "proxyresponseerror"},
                           {"req_id", "r5"},
                           {"error", "Plaintext proxy rejected; upgrade to E2EE v2"}}));
  EXPECT_EQ(raw_exchange(R"({"type":"ping"})", ""), (Json{{"type", "pong"}}));
  // Of the requests above, just the first r4 reached the server.
  EXPECT_EQ(chat_requests(), 1u);
}

// The raw provider end sends a request to the consumer, whose role is not to serve. Encryption is
// off, so the request is not dropped merely for being plain.
TEST_F(DcServiceTest, TheConsumerEndNeverServesRequests) {
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", "0");
  connect(true, false);
  const std::size_t before = pair.b.received.size();
  auto sent = pair.run(pair.b.channel->send(
      R"({"type":"proxyrequest","req_id":"x","path":"/v1/chat/completions","body":{"model":"m1"}})"));
  ASSERT_TRUE(sent);
  // The channel keeps messages in order. If the first new frame is the pong, the request before
  // the ping was passed over without an answer.
  sent = pair.run(pair.b.channel->send(R"({"type":"ping"})"));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(pair.run_until([&] { return pair.b.received.size() > before; }));
  EXPECT_EQ(pair.b.received[before], R"({"type":"pong"})");
  EXPECT_EQ(chat_requests(), 0u);
}

// The pieces are what the server writes at a time, and the reply is relayed by lines, so a piece
// may end in the middle of a line or of a character.
TEST_F(DcServiceTest, EveryReplyEndsWholeIncludingEmptyOnesAndSplitCharacters) {
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", std::nullopt);
  connect();
  struct Case {
    std::vector<std::string> pieces;
    bool cut;
    std::string text;
    std::optional<std::string> error_prefix;
  };
  const std::vector<Case> cases = {
      {{kEvent + std::string(2048, 'a')}, false, kEvent + std::string(2048, 'a') + "\n", std::nullopt},
      {{kEvent, "caf\xC3", "\xA9 ok\n", "\xE2\x82", "\xAC\n"}, false, kEvent + "café ok\n€\n", std::nullopt},
      {{"line one\n", "line tw"}, true, "line one\n", "Proxy Error: "},
  };
  for (const auto& c : cases) {
    // Sets what the server writes, piece by piece, and whether it breaks off the answer after the
    // last one.
    llm.set_chat_pieces(c.pieces, c.cut);
    const Reply reply = ask(chat());
    EXPECT_FALSE(reply.timed_out);
    // A last line without a line break is delivered with one added. "caf\xC3" and "\xA9 ok" join
    // into one "é". In the broken-off answer "line one" arrives, the unfinished "line tw" is
    // dropped, and an error follows.
    EXPECT_EQ(reply.text, c.text);
    if (c.error_prefix) {
      ASSERT_TRUE(reply.error);
      EXPECT_TRUE(reply.error->starts_with(*c.error_prefix)) << *reply.error;
    } else {
      EXPECT_FALSE(reply.error) << *reply.error;
    }
  }
  // An empty stream carried no chat event: no answer.
  llm.fail_path("/v1/chat/completions", test::FakeReply::text(200, ""));
  const Reply empty = ask(chat());
  EXPECT_FALSE(empty.timed_out);
  ASSERT_TRUE(empty.error);
  // The status was 200, so the failure is found from the missing event and not from the status.
  EXPECT_NE(empty.error->find("LLM server stream carried no event"), std::string::npos) << *empty.error;
  EXPECT_EQ(empty.text, "");
}

// The requests are sealed and proven correctly, but for room c2, and are sent over a channel that
// belongs to c1. The channel's room decides, not the rooms the provider belongs to.
TEST_F(DcServiceTest, ARequestSealedForAnotherRoomIsRefusedOnThisClustersChannel) {
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", std::nullopt);
  connect(false, true);
  const ClusterMembership c2{.cluster_id = "c2", .cluster_password = "pw2"};
  // A separate copy used to make the proofs; the consumer's shared configuration does not gain the
  // second cluster.
  ClientConfig config = consumer_books->config();
  config.clusters.push_back(c2);
  const RoomKeyPair room = derive_room_keypair(derive_room_root("c2:pw2", "c2"));
  // Gives the JSON text of the first frame, which is the whole request since the chat is short.
  const auto sealed_for_c2 = [&](const std::string& req_id) {
    const ProofMaker proof = [&config] {
      return build_proxy_auth_proof(config, kConsumer, "c2", proxy_auth_now());
    };
    auto sealed = seal_dc_request(room.public_key, proof, req_id, "/v1/chat/completions", "c2", chat());
    EXPECT_TRUE(sealed);
    return stream_message_to_json(sealed->frames.front());
  };
  const auto error_of = [](const Json& frame) { return frame.value("error", std::string("<none>")); };

  EXPECT_EQ(error_of(raw_exchange(sealed_for_c2("w1"), "w1")), "no room secret for c2");
  // A member of both rooms still serves only this channel's room on it.
  provider_books->context().config->update([&](ClientConfig& provider) { provider.clusters.push_back(c2); });
  // The provider now holds the secret for c2, and the answer is still the same refusal.
  EXPECT_EQ(error_of(raw_exchange(sealed_for_c2("w2"), "w2")), "no room secret for c2");
  EXPECT_EQ(chat_requests(), 0u);
}

// Request ids are not enough to accept a reply: the frame must also come over the channel of the
// member that was asked. Two pairs lead into the same consumer hooks to test this.
TEST_F(DcServiceTest, ReplyFramesFromAnotherMembersChannelDoNotReachTheRequest) {
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", "0");
  connect(true, false);
  // A second channel into the consumer's service, from another member whose end is raw.
  LoopbackPair other;
  other.a.pc = *platform::webrtc::PeerConnection::create(other.io.get_executor(), loopback_config());
  other.b.pc = *platform::webrtc::PeerConnection::create(other.io.get_executor(), loopback_config());
  other.a.channel = *other.a.pc->create_data_channel("secure-chat");
  DataChannel::Handlers a = platform::webrtc::testing::recording(other.a);
  // The same hooks as for the first channel and so the same pending requests, but with another
  // remote peer id.
  a.on_message = consumer_hooks.make_message_handler(DataChannelPeer{.cluster_id = kCluster,
                                                                     .remote_peer_id = "peer-other",
                                                                     .channel = other.a.channel,
                                                                     .role = DataChannelRole::consumer,
                                                                     .approved_models = nullptr});
  other.a.channel->start(std::move(a));
  other.b.pc->on_data_channel([&other](std::shared_ptr<DataChannel> remote) {
    other.b.channel = remote;
    remote->start(platform::webrtc::testing::recording(other.b));
  });
  // The second pair has its own loop, so it needs its own run() calls; driving the first pair does
  // not move it.
  ASSERT_TRUE(other.run(LoopbackPair::negotiate(other.a.pc, other.b.pc)));
  ASSERT_TRUE(other.run_until([&] { return other.a.open && other.b.open; }, std::chrono::seconds(15)));

  auto reply = make_proxy_reply_channel(pair.io.get_executor());
  // The provider end is raw and does not answer by itself, so the request stays open while the
  // forged frames arrive.
  send_request(chat(), std::move(reply.sender));
  std::string req_id;
  // The id is made inside the service, so it is read from the frame that reached the provider. The
  // prefix matches a whole plain request as well as a start frame.
  ASSERT_TRUE(pair.run_until([&] {
    for (const auto& text : pair.b.received) {
      const Json frame = Json::parse(text);
      if (frame.value("type", "").starts_with("proxyrequest")) req_id = frame.value("req_id", "");
    }
    return !req_id.empty();
  }));

  // The other member answers first: an error, a line and the end, all dropped.
  for (const Json& forged : {Json{{"type", "proxyresponseerror"}, {"req_id", req_id}, {"error", "forged"}},
                             Json{{"type", "proxyresponsechunk"}, {"req_id", req_id}, {"chunk", "forged\n"}},
                             Json{{"type", "proxyresponsedone"}, {"req_id", req_id}}}) {
    ASSERT_TRUE(other.run(other.b.channel->send(forged.dump())));
  }
  ASSERT_TRUE(other.run(other.b.channel->send(R"({"type":"ping"})")));
  ASSERT_TRUE(
      other.run_until([&] { return !other.b.received.empty(); }));  // the pong: all three were handled

  for (const Json& real : {Json{{"type", "proxyresponsechunk"}, {"req_id", req_id}, {"chunk", "real\n"}},
                           Json{{"type", "proxyresponsedone"}, {"req_id", req_id}}}) {
    ASSERT_TRUE(pair.run(pair.b.channel->send(real.dump())));
  }
  // Reading starts after both members have answered, so a forged line or error that had been
  // accepted would be in the result.
  const test::CollectedReply got = pair.run(collect(std::move(reply.receiver)));
  EXPECT_FALSE(got.timed_out);
  EXPECT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.text(), "real\n");
}

// Nobody reads the first reply. Replies share one channel, so waiting for that reader would also
// stop the second request.
TEST_F(DcServiceTest, ALocalRequestThatStopsReadingHoldsUpNoOtherReply) {
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", std::nullopt);
  connect();
  // Many more lines than a local request's reply channel holds.
  std::string lines = kEvent;
  // Four times the capacity of a reply channel, so the lines cannot all be waiting in it.
  for (std::size_t i = 0; i < 4 * kProxyReplyCapacity; ++i) lines += "line " + std::to_string(i) + "\n";
  llm.set_chat_pieces({lines});
  auto stalled = make_proxy_reply_channel(pair.io.get_executor());
  send_request(chat(), std::move(stalled.sender));
  ASSERT_TRUE(
      pair.run_until([&] { return consumer_sink->frames().size() == 1; }));  // its reply was taken whole

  // Runs while the first reply is still unread and must complete with the full text.
  const Reply next = ask(chat());
  EXPECT_FALSE(next.timed_out);
  EXPECT_FALSE(next.error) << *next.error;
  EXPECT_EQ(next.text, lines);
  // Nothing of the stalled reply was lost meanwhile.
  const test::CollectedReply late = pair.run(collect(std::move(stalled.receiver)));
  EXPECT_FALSE(late.timed_out);
  EXPECT_EQ(late.text(), lines);
}

// With the inference sidecar on, the provider's vault serves sealed requests:
// a whole request goes to it as the consumer sealed it, one that came in
// pieces is made whole first, and the vault's one sealed reply comes back
// whole when it fits a frame and in sealed pieces when it does not.
class DcVaultTest : public DcServiceTest {
 protected:
  // These settings are members, so they are in place before SetUp() and last until TearDown() is
  // over.
  ScopedEnv e2ee{"ZURERA_E2EE_ENABLED", std::nullopt};
  ScopedEnv sidecar{"ZURERA_INFERENCE_SIDECAR", "1"};
  // Unset, so that a value from the surrounding environment does not choose the socket.
  ScopedEnv socket_setting{"ZURERA_INFERENCE_IPC_SOCKET", std::nullopt};
};

// Combines both request forms with both reply lengths, as the vault takes one whole request and
// gives one whole reply and the channel service does the cutting and joining around it.
TEST_F(DcVaultTest, RequestsWholeAndInPiecesAreServedByTheVaultWithRepliesOfAnySize) {
  // Started before the first request, as the provider refuses one while the endpoint has no path.
  start_vault();
  connect();
  Json large = chat();
  large["messages"][0]["content"] = std::string(6000, 'q') + "é€😀" + std::string(6000, 'r');
  // Longer than one frame once sealed, with characters that a cut could split.
  std::string long_reply = kEvent;
  for (int i = 0; i < 400; ++i) long_reply += "line " + std::to_string(i) + " café € 😀\n";
  struct Case {
    const char* name;
    Json body;
    std::vector<std::string> pieces;  // empty: the fake's default reply
  };
  const std::vector<Case> cases = {
      {"whole request, short reply", chat(), {}},
      {"whole request, long reply", chat(), {long_reply}},
      {"request in pieces, short reply", large, {}},
      {"request in pieces, long reply", large, {long_reply}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list brings back the fake's default reply, so a long reply does not carry over into
    // the next case.
    llm.set_chat_pieces(c.pieces);
    const std::size_t before = chat_requests();
    const Reply reply = ask(c.body);
    ASSERT_FALSE(reply.timed_out);
    ASSERT_FALSE(reply.error) << *reply.error;
    if (c.pieces.empty()) {
      EXPECT_NE(reply.text.find("\"hello\""), std::string::npos) << reply.text;
    } else {
      EXPECT_EQ(reply.text, long_reply);
    }
    // The vault sends the body as the consumer wrote it (serving in process
    // would have added its defaults).
    const auto bodies = chat_bodies();
    // Exactly one more request shows that the vault's answer was used and that the request was not
    // also served in process.
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back(), c.body);
  }
}

// The provider's own checks come before the vault, both when it is missing and when it is running.
// A failure of the vault, or of the server behind it, must end the request with an error and not
// leave it waiting.
TEST_F(DcVaultTest, TheProvidersChecksStillComeFirstAndVaultFailuresEndTheRequestWithAnError) {
  connect(true, true, "m1");
  // Checked before the vault is asked: no vault needed to refuse.
  EXPECT_EQ(ask(chat("m2")).error, "Model does not match approved connection");
  // The approved model passes the checks and gets as far as the vault, whose endpoint has no path
  // yet.
  EXPECT_EQ(ask(chat()).error, "Zoruz IPC error: inference vault is not listening");

  // The same channel stays open; the provider sees the path once the listener has published it.
  start_vault();
  llm.fail_path("/v1/chat/completions", test::FakeReply::text(500, "boom"));
  const Reply failed = ask(chat());
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->starts_with("Upstream error: ")) << *failed.error;
  // A failed server gives an error alone, with none of its body as reply text.
  EXPECT_EQ(failed.text, "");

  auto blocked =
      pair.run(tx_db_block_peer(provider_books->context().tx_db, kConsumer, "local", std::nullopt));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(ask(chat()).error, "Peer is blocked");
  // The request that met the 500 is the single one that reached the server; the other three were
  // refused before it.
  EXPECT_EQ(chat_requests(), 1u);
}

}  // namespace
}  // namespace zurera

#pragma GCC diagnostic pop
