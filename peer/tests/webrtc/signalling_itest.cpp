// Direct sessions of two peer cores negotiated through the fake lobby: the
// consumer asks for a provider, the provider approves, the offer and the
// answer travel as route messages, and "secure-chat" carries messages both
// ways. The data-channel service is stood in for by small hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "llm_registry/llm_registry_sync.hpp"
#include "lobby_session/session_loop.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/lobby_session_peer.hpp"
#include "peer/tests/support/run_on.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer_core/peer_core_parts.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "tx_db/blocked_peers.hpp"
#include "webrtc/peer_sessions.hpp"
#include "webrtc/rtc_ice_servers.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::webrtc::DataChannel;
using platform::webrtc::Message;
using test::eventually;
using test::FakeLobby;
using test::SessionPeer;
using namespace std::chrono_literals;

// What one side's stand-in service saw.
struct ServiceLog {
  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<std::string> closed_peers;
  std::vector<std::string> closed_errors;  // the error each close gave requests in flight ("" for none)
  std::vector<std::string> request_peers;
  // The consumer's requests by the text they sent; the provider's echo of it answers one.
  std::map<std::string, ProxyReplySender> waiting;
  // The channel each was sent on: its close fails them, as the service does.
  std::map<std::string, const DataChannel*> sent_on;
  std::optional<asio::any_io_executor> executor;

  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex);
    return fn(*this);
  }
};

// Provider: every message comes back with "echo:" in front.
asio::awaitable<void> echo(std::weak_ptr<DataChannel> weak, std::shared_ptr<ServiceLog> log,
                           Message message) {
  log->with([&](ServiceLog& l) { l.received.push_back(message.data); });
  auto channel = weak.lock();
  if (!channel) co_return;
  std::string reply = "echo:" + message.data;
  (void)co_await channel->send(std::move(reply));
}

// Consumer: a message answers the request it echoes, then ends its reply.
asio::awaitable<void> deliver(std::shared_ptr<ServiceLog> log, Message message) {
  auto reply = log->with([&](ServiceLog& l) {
    l.received.push_back(message.data);
    constexpr std::string_view kEcho = "echo:";
    if (!message.data.starts_with(kEcho)) return ProxyReplySender();
    auto found = l.waiting.find(message.data.substr(kEcho.size()));
    if (found == l.waiting.end()) return ProxyReplySender();
    auto sender = std::move(found->second);
    l.waiting.erase(found);
    return sender;
  });
  if (!reply.valid()) co_return;
  auto item = ProxyReplyItem::chunk(message.data);
  (void)co_await reply.send(std::move(item));
}

asio::awaitable<void> send_request(std::shared_ptr<ServiceLog> log, DataChannelPeer peer,
                                   ProxyCommand command) {
  std::string text = "request:" + command.model + ":" + command.body.dump();
  log->with([&](ServiceLog& l) {
    l.waiting[text] = command.reply;
    l.sent_on[text] = peer.channel.get();
    l.request_peers.push_back(peer.remote_peer_id);
  });
  auto sent = co_await peer.channel->send(std::move(text));
  if (sent) co_return;
  auto item = ProxyReplyItem::error(sent.error());
  (void)co_await command.reply.send(std::move(item));
}

asio::awaitable<void> fail_all(std::vector<ProxyReplySender> replies) {
  for (const auto& reply : replies)
    (void)co_await reply.send(ProxyReplyItem::error("WebRTC data channel closed"));
}

// Serves on the channels of sessions this side answered, takes replies on the ones it offered.
DataChannelHooks stand_in_service(std::shared_ptr<ServiceLog> log) {
  DataChannelHooks hooks;
  hooks.make_message_handler = [log](const DataChannelPeer& peer) -> DataChannel::MessageHandler {
    std::weak_ptr<DataChannel> weak = peer.channel;
    if (peer.role == DataChannelRole::provider) {
      return [log, weak](Message message) { return echo(weak, log, std::move(message)); };
    }
    return [log](Message message) { return deliver(log, std::move(message)); };
  };
  hooks.send_proxy_request = [log](DataChannelPeer peer, ProxyCommand command) {
    return send_request(log, std::move(peer), std::move(command));
  };
  hooks.channel_closed = [log](const DataChannelPeer& peer, const std::optional<std::string>& error) {
    auto failed = log->with([&](ServiceLog& l) {
      l.closed_peers.push_back(peer.remote_peer_id);
      l.closed_errors.push_back(error.value_or(""));
      std::vector<ProxyReplySender> on_channel;
      for (auto& [text, channel] : l.sent_on) {
        auto found = l.waiting.find(text);
        if (channel != peer.channel.get() || found == l.waiting.end()) continue;
        on_channel.push_back(std::move(found->second));
        l.waiting.erase(found);
      }
      return on_channel;
    });
    if (failed.empty() || !log->executor) return;
    platform::runtime::spawn(*log->executor, "test channel close", fail_all(std::move(failed)));
  };
  return hooks;
}

// The consumer's direct sessions, which close the session they name for a
// request when told to: the close lands while the request still looks the
// provider up in the block list, as when its channel drops at that moment.
class ClosingOnLookup final : public DirectSessions {
 public:
  ClosingOnLookup(std::shared_ptr<ClusterPeerSessions> inner, asio::any_io_executor executor)
      : inner_(std::move(inner)), executor_(std::move(executor)) {}
  asio::awaitable<Result<void>> handle_route(ProtocolMessage::Route route) override {
    return inner_->handle_route(std::move(route));
  }
  asio::awaitable<void> close_peer_session(std::string peer_id) override {
    return inner_->close_peer_session(std::move(peer_id));
  }
  asio::awaitable<Result<void>> send_proxy_request(ProxyCommand command, std::string peer_id,
                                                   std::optional<std::string> connect_req_id,
                                                   std::uint64_t attestation_flags) override {
    return inner_->send_proxy_request(std::move(command), std::move(peer_id), std::move(connect_req_id),
                                      attestation_flags);
  }
  asio::awaitable<void> close_all() override { return inner_->close_all(); }
  std::optional<std::string> open_provider_for(const std::string& model) const override {
    auto provider = inner_->open_provider_for(model);
    if (provider && close_next.exchange(false)) {
      platform::runtime::spawn(executor_, "test session close",
                               inner_->close_session(*provider, kOfferingDirection));
    }
    return provider;
  }

  mutable std::atomic<bool> close_next{false};

 private:
  std::shared_ptr<ClusterPeerSessions> inner_;
  asio::any_io_executor executor_;
};

PeerSessionSettings quick_settings() {
  PeerSessionSettings settings;
  settings.channel_poll = 100ms;
  settings.heartbeat_interval = 300ms;
  settings.heartbeat_timeout = 1500ms;
  return settings;
}

class Signalling : public testing::Test {
 protected:
  void SetUp() override {
    auto lobby = FakeLobby::start(rt_.executor(), {});
    ASSERT_TRUE(lobby) << lobby.error();
    lobby_ = std::move(*lobby);
    cluster_ = lobby_->add_cluster(FakeLobby::Cluster::named("room"));
    // Host candidates only: a TURN entry without credentials is left out, and
    // no STUN server is looked up (name look-ups may hang offline).
    lobby_->set_ice_servers(R"([{"urls":["turn:127.0.0.1:9"]}])");
    model_.name = "alpha";
    model_.loaded = true;
    ollama_.set_models({model_});
  }

  struct Side {
    std::unique_ptr<SessionPeer> peer;
    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
    std::shared_ptr<LobbySession> session;
    std::optional<SessionChannels> channels;
    std::optional<platform::tasks::TaskHandle> handle;
    ClusterPeerSessions* direct() const {
      return static_cast<ClusterPeerSessions*>(session->direct_sessions.get());
    }
    // The record of this side's session with the remote peer: the one it
    // offered (outbound) or the one it answered.
    std::optional<ConnectionRecord> record(const std::string& remote, std::uint8_t side) const {
      const std::string key = cluster_session_key(remote, peer->cluster_id, side == kAnsweringDirection);
      return peer->state->connections->with([&](ConnectionTable& table) -> std::optional<ConnectionRecord> {
        auto found = table.find(key);
        if (found == table.end()) return std::nullopt;
        return found->second;
      });
    }
  };

  // A peer with the stand-in service; a provider serves the models of
  // `server` (by default "alpha" on ollama_) and approves on its own. With
  // `closing`, its direct sessions are the ClosingOnLookup wrapper, which it
  // points to.
  std::unique_ptr<Side> start_side(const std::string& service, bool provider,
                                   const test::FakeLlmServer* server = nullptr,
                                   std::shared_ptr<ClosingOnLookup>* closing = nullptr,
                                   PeerSessionSettings settings = quick_settings()) {
    auto side = std::make_unique<Side>();
    side->log->executor = rt_.executor();
    side->peer = std::make_unique<SessionPeer>(rt_, *lobby_, service, cluster_);
    auto& state = side->peer->state;
    const test::FakeLlmServer* served = server ? server : &ollama_;
    state->config->update([&](ClientConfig& c) {
      c.auto_approve_inference_connections = true;
      if (!provider) return;
      LlmServerEntry server;
      server.id = "ol";
      server.kind = "ollama";
      server.url = served->base_url();
      server.attached = true;
      c.llm_servers = {server};
    });
    if (provider) {
      rt_.block_on(register_llm_servers(*state->llm_registry, state->config->snapshot()));
      rt_.block_on(rebuild_state_catalog(state));
    }
    side->peer->context->make_direct_sessions =
        direct_sessions_factory(stand_in_service(side->log), settings);
    if (closing) {
      side->peer->context->make_direct_sessions =
          [log = side->log, closing](
              const std::shared_ptr<LobbySession>& lobby,
              const asio::any_io_executor& executor) -> std::shared_ptr<DirectSessions> {
        auto inner = ClusterPeerSessions::create(lobby, executor, stand_in_service(log), quick_settings());
        *closing = std::make_shared<ClosingOnLookup>(std::move(inner), executor);
        return *closing;
      };
    }
    auto session = rt_.block_on(connect_lobby_websocket(side->peer->target(), side->peer->context));
    EXPECT_TRUE(session) << session.error();
    if (!session) return side;
    side->session = *session;
    side->channels.emplace(rt_.executor());
    side->handle.emplace(platform::tasks::spawn_stoppable(rt_.executor(), "test lobby session",
                                                          run_lobby_session(side->session, *side->channels)));
    EXPECT_TRUE(eventually([&] { return side->session->registered.load(); }));
    return side;
  }

  void finish(Side& side) {
    side.channels->close();
    EXPECT_TRUE(rt_.block_on(side.handle->stop(5s)));
  }

  // Queues a request for the model on the consumer's session; the receiving end of its reply.
  ProxyReplyReceiver ask(Side& consumer, json body, std::string model = "alpha") {
    auto pair = make_proxy_reply_channel(rt_.executor());
    ProxyCommand command{.model = std::move(model),
                         .path = "/v1/chat/completions",
                         .peer_id = std::nullopt,
                         .cluster_id = ClusterId(cluster_.id),
                         .swarm_id = std::nullopt,
                         .body = std::move(body),
                         .reply = std::move(pair.sender)};
    EXPECT_TRUE(consumer.channels->proxy_commands->try_send(boost::system::error_code{}, std::move(command)));
    return std::move(pair.receiver);
  }

  // Waits (bounded) until the side's advertisement to the lobby names the model.
  bool advertised(Side& side, const std::string& model) {
    return eventually([&] {
      for (auto& frame : side.peer->frames(*lobby_, "updatemodels")) {
        if (frame.text.find(model) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Every item of a reply until it ends (bounded).
  std::vector<ProxyReplyItem> items(ProxyReplyReceiver& receiver) {
    std::vector<ProxyReplyItem> out;
    for (;;) {
      auto next = rt_.block_on(receiver.receive(40s));
      if (next.outcome != ProxyReplyWait::Outcome::item) break;
      out.push_back(next.item);
    }
    return out;
  }

  test::ScopedEnv tls_env_{"ZURERA_LOBBY_TLS", std::nullopt};
  test::ScopedEnv ice_env_{"ZURERA_ICE_SERVERS", std::nullopt};
  test::TempDir config_dir_;
  test::ScopedEnv config_env_{"ZURERA_CONFIG_PATH", (config_dir_.path() / "client_config.json").string()};
  platform::runtime::Runtime rt_{2};
  std::unique_ptr<FakeLobby> lobby_;
  FakeLobby::Cluster cluster_;
  test::FakeLlmServer ollama_{test::FakeLlmKind::ollama};
  test::FakeModel model_;
};

TEST_F(Signalling, ApprovedConsumerOpensASessionMessagesFlowBothWaysAndABanClosesIt) {
  auto provider = start_side("svc-provider", true);
  auto consumer = start_side("svc-consumer", false);
  ASSERT_TRUE(provider->session && consumer->session);
  const std::string provider_id = provider->peer->peer_id;
  const std::string consumer_id = consumer->peer->peer_id;
  ASSERT_TRUE(eventually([&] { return lobby_->frames("availablemodels").size() >= 2; }));
  ASSERT_TRUE(eventually([&] {
    for (auto& frame : provider->peer->frames(*lobby_, "updatemodels")) {
      if (frame.text.find("alpha") != std::string::npos) return true;
    }
    return false;
  }));

  auto first = ask(*consumer, json{{"n", 1}});
  EXPECT_EQ(items(first),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":1})")});

  // The handshake as the lobby saw it: the ask, the approval, one offer, one answer.
  ASSERT_EQ(consumer->peer->frames(*lobby_, "requestpeerconnect").size(), 1u);
  const json ask_frame = json::parse(consumer->peer->frames(*lobby_, "requestpeerconnect")[0].text);
  const std::string connect_req_id = ask_frame["req_id"];
  EXPECT_TRUE(connect_req_id.starts_with("connect_"));
  EXPECT_EQ(provider->peer->frames(*lobby_, "respondconnectoffer").at(0).text,
            R"({"type":"respondconnectoffer","req_id":")" + connect_req_id + R"(","accept":true})");
  std::vector<json> offers, answers;
  for (auto& frame : consumer->peer->frames(*lobby_, "route")) {
    if (frame.from_peer) offers.push_back(json::parse(frame.text));
  }
  for (auto& frame : provider->peer->frames(*lobby_, "route")) {
    if (frame.from_peer) answers.push_back(json::parse(frame.text));
  }
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(offers[0]["to"], provider_id);
  EXPECT_EQ(offers[0]["from"], consumer_id);
  const json& offer = offers[0]["payload"];
  EXPECT_EQ(offer.size(), 4u);
  EXPECT_EQ(offer["cluster_id"], cluster_.id);
  EXPECT_EQ(offer["connect_req_id"], connect_req_id);
  EXPECT_EQ(offer["sdp_type"], "offer");
  // Complete descriptions: the candidates travel inside the SDP.
  EXPECT_NE(offer["sdp"].get<std::string>().find("a=candidate"), std::string::npos);
  const json& answer = answers[0]["payload"];
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer["sdp_type"], "answer");
  EXPECT_EQ(answer["cluster_id"], cluster_.id);
  EXPECT_EQ(answers[0]["to"], consumer_id);
  EXPECT_NE(answer["sdp"].get<std::string>().find("a=candidate"), std::string::npos);

  // Both sides keep a record; the provider remembers what it approved.
  ASSERT_TRUE(eventually([&] {
    auto out = consumer->record(provider_id, kOfferingDirection);
    auto in = provider->record(consumer_id, kAnsweringDirection);
    return out && in && out->data_channel_open && in->data_channel_open;
  }));
  EXPECT_EQ(consumer->record(provider_id, kOfferingDirection)->direction, ConnectionDirection::outbound);
  EXPECT_EQ(provider->record(consumer_id, kAnsweringDirection)->direction, ConnectionDirection::inbound);
  EXPECT_TRUE(rt_.block_on([](Side* p, std::string id) -> asio::awaitable<bool> {
    co_return p->direct()->approved(id, "alpha");
  }(provider.get(), consumer_id)));
  EXPECT_EQ(consumer->log->with([](ServiceLog& l) { return l.request_peers; }),
            std::vector<std::string>{provider_id});

  // A second request asks again and is carried by the same session: no new offer.
  auto second = ask(*consumer, json{{"n", 2}});
  EXPECT_EQ(items(second),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":2})")});
  std::size_t offers_now = 0;
  for (auto& frame : consumer->peer->frames(*lobby_, "route")) offers_now += frame.from_peer ? 1 : 0;
  EXPECT_EQ(offers_now, 1u);
  // Heartbeats travel but never reach the service.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(provider->log->with([](ServiceLog& l) { return l.received; }),
            (std::vector<std::string>{R"(request:alpha:{"n":1})", R"(request:alpha:{"n":2})"}));

  // The lobby bans the provider: the consumer closes the session; the
  // provider notices that its peer went within seconds.
  ASSERT_TRUE(
      lobby_->send_frame(consumer_id, cluster_.id,
                         json{{"type", "peerbanned"}, {"peer_id", provider_id}, {"report_count", 3}}.dump()));
  ASSERT_TRUE(eventually([&] { return !consumer->record(provider_id, kOfferingDirection); }));
  EXPECT_TRUE(eventually([&] { return !provider->record(consumer_id, kAnsweringDirection); }));
  EXPECT_TRUE(eventually([&] {
    return consumer->log->with([](ServiceLog& l) { return l.closed_peers; }) ==
           std::vector<std::string>{provider_id};
  }));
  EXPECT_TRUE(eventually([&] {
    return provider->log->with([](ServiceLog& l) { return l.closed_peers; }) ==
           std::vector<std::string>{consumer_id};
  }));

  finish(*consumer);
  finish(*provider);
}

// Six requests at once for two models of a provider this peer has no session
// with: each asks the lobby, the first approval offers the session, and the
// approvals that come while it is being offered or before its channel opened
// wait for that same session. One offer; every request is answered.
TEST_F(Signalling, SeveralFirstRequestsToOneProviderWaitForTheOneSessionOffered) {
  test::FakeModel second_model;
  second_model.name = "alpha-code";
  second_model.loaded = true;
  ollama_.set_models({model_, second_model});
  auto provider = start_side("svc-provider", true);
  auto consumer = start_side("svc-consumer", false);
  ASSERT_TRUE(provider->session && consumer->session);
  ASSERT_TRUE(advertised(*provider, "alpha-code"));

  std::vector<std::pair<std::string, ProxyReplyReceiver>> asked;
  for (int n = 1; n <= 6; ++n) {
    const std::string model = n % 2 ? "alpha" : "alpha-code";
    asked.emplace_back(model, ask(*consumer, json{{"n", n}}, model));
  }
  for (int n = 1; n <= 6; ++n) {
    auto& [model, reply] = asked[n - 1];
    EXPECT_EQ(items(reply), std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(
                                "echo:request:" + model + ":{\"n\":" + std::to_string(n) + "}")})
        << "request " << n;
  }
  std::size_t offers = 0;
  for (auto& frame : consumer->peer->frames(*lobby_, "route")) offers += frame.from_peer ? 1 : 0;
  EXPECT_EQ(offers, 1u);

  finish(*consumer);
  finish(*provider);
}

// The lobby may name the approved model its own way (a tag added): the
// request goes on to the provider, whose own approval decides, and is served.
TEST_F(Signalling, AnApprovalThatNamesTheModelAnotherWayIsServed) {
  auto provider = start_side("svc-provider", true);
  auto consumer = start_side("svc-consumer", false);
  ASSERT_TRUE(provider->session && consumer->session);
  ASSERT_TRUE(advertised(*provider, "alpha"));
  lobby_->tag_approved_models(":latest");
  auto asked = ask(*consumer, json{{"n", 1}});
  EXPECT_EQ(items(asked),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":1})")});
  lobby_->tag_approved_models("");

  finish(*consumer);
  finish(*provider);
}

// Ending the session offered to a friend, in any state, tells the requests
// waiting for it and those in flight on it the error given, and the next
// request offers a fresh session.
TEST_F(Signalling, EndingAnOfferedSessionTellsItsRequestsTheErrorAndTheNextOffersAfresh) {
  auto provider = start_side("svc-provider", true);
  auto consumer = start_side("svc-consumer", false);
  ASSERT_TRUE(provider->session && consumer->session);
  ASSERT_TRUE(advertised(*provider, "alpha"));
  const std::string provider_id = provider->peer->peer_id;
  auto end_session = [&](std::string error) {
    asio::co_spawn(consumer->session->strand, consumer->direct()->end_offered_session(provider_id, error),
                   asio::use_future)
        .get();
  };
  auto offers = [&] {
    std::size_t count = 0;
    for (auto& frame : consumer->peer->frames(*lobby_, "route")) count += frame.from_peer ? 1 : 0;
    return count;
  };

  // Offered, never answered (the provider refuses a blocked consumer): the waiting request is told.
  ASSERT_TRUE(rt_.block_on(tx_db_block_peer(*provider->peer->db, consumer->peer->peer_id, "local", "test")));
  auto waiting = ask(*consumer, json{{"n", 1}});
  ASSERT_TRUE(eventually([&] { return offers() == 1; }));
  end_session("the friend is gone");
  EXPECT_EQ(items(waiting), std::vector<ProxyReplyItem>{ProxyReplyItem::error("the friend is gone")});
  EXPECT_FALSE(consumer->record(provider_id, kOfferingDirection));

  // Open: the requests in flight on its channel are told; the next request offers a fresh session.
  ASSERT_TRUE(rt_.block_on(tx_db_unblock_peer(*provider->peer->db, consumer->peer->peer_id)));
  auto served = ask(*consumer, json{{"n", 2}});
  EXPECT_EQ(items(served),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":2})")});
  const std::size_t closes = consumer->log->with([](ServiceLog& l) { return l.closed_errors.size(); });
  end_session("the friend is gone");
  EXPECT_EQ(consumer->log->with([](ServiceLog& l) { return l.closed_errors; }).at(closes),
            "the friend is gone");
  auto fresh = ask(*consumer, json{{"n", 3}});
  EXPECT_EQ(items(fresh),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":3})")});
  EXPECT_EQ(offers(), 3u);

  finish(*consumer);
  finish(*provider);
}

// A request for a model with an open session goes there without asking the
// lobby; when that session closes before the request is handed to it, the
// request asks the lobby and is served on a new session.
TEST_F(Signalling, ARequestWhoseReusedSessionClosesMeanwhileAsksTheLobbyAgain) {
  auto provider = start_side("svc-provider", true);
  std::shared_ptr<ClosingOnLookup> closing;
  auto consumer = start_side("svc-consumer", false, nullptr, &closing);
  ASSERT_TRUE(provider->session && consumer->session && closing);
  ASSERT_TRUE(eventually([&] {
    for (auto& frame : provider->peer->frames(*lobby_, "updatemodels")) {
      if (frame.text.find("alpha") != std::string::npos) return true;
    }
    return false;
  }));
  auto offers = [&] {
    std::size_t count = 0;
    for (auto& frame : consumer->peer->frames(*lobby_, "route")) count += frame.from_peer ? 1 : 0;
    return count;
  };
  auto asks = [&] { return consumer->peer->frames(*lobby_, "requestpeerconnect").size(); };

  auto first = ask(*consumer, json{{"n", 1}});
  EXPECT_EQ(items(first),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":1})")});
  auto reused = ask(*consumer, json{{"n", 2}});
  EXPECT_EQ(items(reused),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":2})")});
  EXPECT_EQ(asks(), 1u);  // the open session was used without the lobby
  EXPECT_EQ(offers(), 1u);

  closing->close_next = true;
  auto after_close = ask(*consumer, json{{"n", 3}});
  EXPECT_EQ(items(after_close),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":3})")});
  EXPECT_FALSE(closing->close_next);
  EXPECT_EQ(asks(), 2u);
  EXPECT_EQ(offers(), 2u);

  finish(*consumer);
  finish(*provider);
}

// A friend's channel falls silent both ways while both peers live (nothing
// crosses the path; ICE stays up beneath it). A request that comes once the
// silence is past the heartbeat's answer does not ride the channel (which
// would lose it at the close); it waits, and when the channel closes for its
// silence it offers the friend a new session and is served there.
TEST_F(Signalling, ARequestWaitsOutASilentChannelAndIsServedOnTheNextSession) {
  auto provider = start_side("svc-provider", true);
  auto consumer = start_side("svc-consumer", false);
  ASSERT_TRUE(provider->session && consumer->session);
  ASSERT_TRUE(advertised(*provider, "alpha"));
  const std::string provider_id = provider->peer->peer_id;
  auto first = ask(*consumer, json{{"n", 1}});
  EXPECT_EQ(items(first),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":1})")});

  auto channel = test::run_on(consumer->session->strand, [&] {
    auto session = consumer->direct()->table().find(provider_id, kOfferingDirection);
    session->peer_connection->hold_transport(true);
    return session->data_channel;
  });
  ASSERT_TRUE(channel);
  const PeerSessionSettings settings = quick_settings();
  ASSERT_TRUE(eventually([&] {
    return test::run_on(consumer->session->strand, [&] { return channel->silence(); }) >
           settings.heartbeat_interval * 2;
  }));
  auto waited = ask(*consumer, json{{"n", 2}});
  EXPECT_EQ(items(waited),
            std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":2})")});
  EXPECT_EQ(consumer->log->with([](ServiceLog& l) { return l.closed_peers; }),
            std::vector<std::string>{provider_id});
  EXPECT_EQ(provider->log->with([](ServiceLog& l) { return l.received; }),
            (std::vector<std::string>{R"(request:alpha:{"n":1})", R"(request:alpha:{"n":2})"}));

  finish(*consumer);
  finish(*provider);
}

TEST_F(Signalling, RefusedAndFailedConnectionsReachTheWaitingRequestAsErrorTexts) {
  auto provider = start_side("svc-provider", true);
  auto consumer = start_side("svc-consumer", false);
  ASSERT_TRUE(provider->session && consumer->session);
  ASSERT_TRUE(eventually([&] {
    for (auto& frame : provider->peer->frames(*lobby_, "updatemodels")) {
      if (frame.text.find("alpha") != std::string::npos) return true;
    }
    return false;
  }));

  const std::string provider_id = provider->peer->peer_id;

  // No provider answers: the lobby's failure text.
  auto pair = make_proxy_reply_channel(rt_.executor());
  ProxyCommand missing{.model = "nobody-serves-this",
                       .path = "/v1/chat/completions",
                       .peer_id = std::nullopt,
                       .cluster_id = ClusterId(cluster_.id),
                       .swarm_id = std::nullopt,
                       .body = json::object(),
                       .reply = std::move(pair.sender)};
  ASSERT_TRUE(consumer->channels->proxy_commands->try_send(boost::system::error_code{}, std::move(missing)));
  EXPECT_EQ(items(pair.receiver),
            std::vector<ProxyReplyItem>{ProxyReplyItem::error("No provider for model nobody-serves-this")});

  // A provider the lobby does not state as attested is refused by the consumer.
  lobby_->set_attestation_flags(provider_id, 0);
  auto unattested = ask(*consumer, json::object());
  EXPECT_EQ(items(unattested),
            std::vector<ProxyReplyItem>{ProxyReplyItem::error("Provider is not attested")});
  lobby_->set_attestation_flags(provider_id, 1);

  // An offer that cannot be made (an ICE server webrtcbin refuses) closes
  // what it built and tells the request why.
  auto set_ice_servers = [&](IceServerConfig server) {
    test::run_on(consumer->session->strand, [&] {
      consumer->session->ice_servers.with([&](std::vector<IceServerConfig>& list) { list = {server}; });
    });
  };
  IceServerConfig bad;
  bad.urls = {"turn:127.0.0.1:3478?transport=bogus"};
  bad.username = "u";
  bad.credential = "p";
  set_ice_servers(bad);
  auto failed = ask(*consumer, json::object());
  auto failure = items(failed);
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].kind, ProxyReplyItem::Kind::error);
  EXPECT_TRUE(failure[0].text.starts_with("Failed to open WebRTC session: ")) << failure[0].text;
  EXPECT_FALSE(consumer->record(provider_id, kOfferingDirection));
  auto has_session = [&] {
    return rt_.block_on([](Side* c, std::string id) -> asio::awaitable<bool> {
      co_return c->direct()->table().find(id, kOfferingDirection) != nullptr ||
          c->direct()->offered_link_state(id).has_value();
    }(consumer.get(), provider_id));
  };
  EXPECT_FALSE(has_session());

  // A provider that refuses the offer (it blocked the consumer) never
  // answers: the request waits for the channel a bounded time, then the
  // session and its record go.
  IceServerConfig host_only;
  host_only.urls = {"turn:127.0.0.1:9"};
  set_ice_servers(host_only);
  ASSERT_TRUE(rt_.block_on(tx_db_block_peer(*provider->peer->db, consumer->peer->peer_id, "local", "test")));
  auto unanswered = ask(*consumer, json::object());
  EXPECT_EQ(items(unanswered),
            std::vector<ProxyReplyItem>{ProxyReplyItem::error("Timeout waiting for WebRTC connection")});
  EXPECT_FALSE(consumer->record(provider_id, kOfferingDirection));
  EXPECT_FALSE(has_session());
  EXPECT_FALSE(provider->record(consumer->peer->peer_id, kAnsweringDirection));

  finish(*consumer);
  finish(*provider);
}

// A friend who leaves closes both its sessions with the other (the one it
// offered and the one it answered), and the other sees both channels go at
// once, long before its heartbeat would miss them.
TEST_F(Signalling, AFriendWhoLeavesClosesBothChannelsAndTheOtherSeesBothGo) {
  PeerSessionSettings slow_heartbeat = quick_settings();
  slow_heartbeat.heartbeat_interval = 30s;
  slow_heartbeat.heartbeat_timeout = 60s;
  test::FakeLlmServer second(test::FakeLlmKind::ollama);
  test::FakeModel beta;
  beta.name = "beta";
  beta.loaded = true;
  second.set_models({beta});
  auto a = start_side("svc-a", true, nullptr, nullptr, slow_heartbeat);
  auto b = start_side("svc-b", true, &second, nullptr, slow_heartbeat);
  ASSERT_TRUE(a->session && b->session);
  ASSERT_TRUE(eventually([&] {
    return lobby_->frames("availablemodels").size() >= 2 &&
           json::parse(lobby_->frames("availablemodels").back().text)["models"].size() == 2;
  }));
  auto from_b = ask(*a, json{{"n", 1}}, "beta");
  EXPECT_EQ(items(from_b).size(), 1u);
  auto from_a = ask(*b, json{{"n", 1}}, "alpha");
  EXPECT_EQ(items(from_a).size(), 1u);
  const std::string a_id = a->peer->peer_id;
  ASSERT_TRUE(eventually([&] {
    auto out = b->record(a_id, kOfferingDirection);
    auto in = b->record(a_id, kAnsweringDirection);
    return out && in && out->data_channel_open && in->data_channel_open;
  }));

  asio::co_spawn(a->session->strand, a->direct()->close_all(), asio::use_future).get();
  EXPECT_TRUE(eventually(
      [&] {
        return b->log->with([](ServiceLog& l) { return l.closed_peers; }) == std::vector{a_id, a_id};
      },
      5s));
  EXPECT_TRUE(eventually(
      [&] { return !b->record(a_id, kOfferingDirection) && !b->record(a_id, kAnsweringDirection); }, 5s));

  finish(*a);
  finish(*b);
}

// Two friends lending each other models: each asks for the other's model,
// twice, and each request travels on a session its asker offered (a session
// answered earlier never carries the answering side's own requests, since
// its other end does not serve). Both keep an outbound and an inbound row.
TEST_F(Signalling, TwoPeersLendEachOtherModelsEachOnASessionItOffered) {
  test::FakeLlmServer second(test::FakeLlmKind::ollama);
  test::FakeModel beta;
  beta.name = "beta";
  beta.loaded = true;
  second.set_models({beta});
  auto a = start_side("svc-a", true);           // lends "alpha"
  auto b = start_side("svc-b", true, &second);  // lends "beta"
  ASSERT_TRUE(a->session && b->session);
  auto advertises = [&](Side& side, const std::string& model) {
    for (auto& frame : side.peer->frames(*lobby_, "updatemodels")) {
      if (frame.text.find(model) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return advertises(*a, "alpha") && advertises(*b, "beta"); }));
  const std::string a_id = a->peer->peer_id;
  const std::string b_id = b->peer->peer_id;

  for (int round = 1; round <= 2; ++round) {
    auto from_b = ask(*a, json{{"n", round}}, "beta");
    EXPECT_EQ(items(from_b), std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:beta:{"n":)" +
                                                                               std::to_string(round) + "}")})
        << "round " << round;
    auto from_a = ask(*b, json{{"n", round}}, "alpha");
    EXPECT_EQ(items(from_a), std::vector<ProxyReplyItem>{ProxyReplyItem::chunk(R"(echo:request:alpha:{"n":)" +
                                                                               std::to_string(round) + "}")})
        << "round " << round;
  }
  // One offer each way, each reused for the second round.
  auto offers_by = [&](Side& side) {
    std::size_t offers = 0;
    for (auto& frame : side.peer->frames(*lobby_, "route")) {
      offers +=
          frame.from_peer && json::parse(frame.text)["payload"].value("sdp_type", "") == "offer" ? 1 : 0;
    }
    return offers;
  };
  EXPECT_EQ(offers_by(*a), 1u);
  EXPECT_EQ(offers_by(*b), 1u);
  EXPECT_EQ(a->log->with([](ServiceLog& l) { return l.received.size(); }),
            4u);  // two requests served, two replies
  for (auto [side, remote] : {std::pair{a.get(), b_id}, std::pair{b.get(), a_id}}) {
    auto out = side->record(remote, kOfferingDirection);
    auto in = side->record(remote, kAnsweringDirection);
    ASSERT_TRUE(out && in);
    EXPECT_EQ(out->direction, ConnectionDirection::outbound);
    EXPECT_EQ(in->direction, ConnectionDirection::inbound);
    EXPECT_TRUE(out->data_channel_open && in->data_channel_open);
  }

  finish(*a);
  finish(*b);
}

}  // namespace
}  // namespace zurera
