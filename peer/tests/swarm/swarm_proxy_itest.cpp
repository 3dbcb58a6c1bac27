// Remote inference between two cores of one swarm on 127.0.0.1: the consumer's
// proxy command reaches the provider's attached (fake) server end to end
// encrypted, and the reply comes back streamed or whole, in sealed pieces of
// at most 3,000 bytes with a closing done piece; what the provider refuses,
// with which text; plaintext serving when encryption is switched off.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "network/proxy_limits.hpp"
#include "network/request_stats.hpp"
#include "p2p_proxy/proxy_auth.hpp"
#include "p2p_proxy/room_keys.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/swarm/swarm_proxy_fixture.hpp"
#include "platform/core/text.hpp"
#include "platform/core/unix_clock.hpp"
#include "platform/libp2p/identity.hpp"
#include "platform/libp2p/yamux_session.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_names.hpp"
#include "swarm/swarm_proxy_state.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera::test {
namespace {

// A chat event: a streamed chat completion that carries none is no answer.
const std::string kEvent = "data: {\"choices\":[]}\n";

namespace libp2p = platform::libp2p;
namespace asio = boost::asio;
using nlohmann::json;

using SwarmProxyTest = SwarmProxyCores;

TEST_F(SwarmProxyTest, StreamedAndWholeRepliesReachTheLocalRequestAndUsageIsRecordedOnBothSides) {
  const CollectedReply streamed = command(chat_body(true));
  ASSERT_FALSE(streamed.error) << *streamed.error;
  ASSERT_FALSE(streamed.timed_out);
  // The provider's server saw the decrypted request.
  ASSERT_FALSE(llm.requests().empty());
  EXPECT_EQ(json::parse(llm.requests().back().body)["messages"][0]["content"], "hi");
  // The SSE lines of the fake's reply, one line per item, with the usage chunk.
  std::string text;
  for (const auto& line : streamed.chunks) {
    EXPECT_TRUE(line.ends_with("\n")) << line;
    EXPECT_FALSE(platform::core::is_blank(line));
    if (line.starts_with("data: {")) {
      const json event = json::parse(line.substr(6));
      if (!event["choices"].empty()) text += event["choices"][0]["delta"].value("content", "");
    }
  }
  EXPECT_EQ(text, "hello");
  EXPECT_NE(streamed.text().find("data: [DONE]"), std::string::npos);

  const CollectedReply whole = command(chat_body(false));
  ASSERT_FALSE(whole.error) << *whole.error;
  const json reply = json::parse(whole.text());
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "hello");

  // Each side keeps one record per request, naming the other side.
  const auto provided = transactions_when(provider(), 2);
  const auto consumed = transactions_when(consumer(), 2);
  ASSERT_EQ(provided.size(), 2u);
  ASSERT_EQ(consumed.size(), 2u);
  for (const auto& row : provided) {
    EXPECT_EQ(row.role, "provider");
    EXPECT_EQ(row.consumer_peer_id, "peer-consumer");
    EXPECT_EQ(row.provider_peer_id, "peer-provider");
    EXPECT_EQ(row.model, "m1");
  }
  for (const auto& row : consumed) {
    EXPECT_EQ(row.role, "consumer");
    EXPECT_TRUE(row.req_id.starts_with("p2p_") && row.req_id.size() == 40) << row.req_id;
    // A time-ordered (version 7) UUID: each new record goes to the end of both stores' key order.
    EXPECT_EQ(row.req_id[4 + 14], '7') << row.req_id;
    EXPECT_EQ(row.consumer_peer_id, "peer-consumer");
    EXPECT_EQ(row.total_tokens, kFakePromptTokens + kFakeCompletionTokens);
  }
}

// Each side counts the requests under the name of its connection to the other.
TEST_F(SwarmProxyTest, BothMembersCountTheRequestsUnderTheNamesOfTheirConnections) {
  for (const bool stream : {true, false, true, false}) {
    const CollectedReply got = command(chat_body(stream));
    ASSERT_FALSE(got.error) << *got.error;
  }
  const auto figures = [](const Core& core, const std::string& peer) {
    return core.context->request_rates->read([&](const TrackedRequests& tracked) {
      return update_peer_request_stats(tracked, peer, 0, unix_seconds_now());
    });
  };
  const std::pair<const Core*, std::string> sides[] = {{&provider(), "peer-consumer"},
                                                       {&consumer(), "peer-provider"}};
  for (const auto& [core, peer] : sides) {
    ASSERT_TRUE(eventually([&] { return figures(*core, peer).total_requests == 4; })) << core->peer_id;
    const TokenStatsView stats = figures(*core, peer);
    EXPECT_EQ(stats.session_tokens, 4u * (kFakePromptTokens + kFakeCompletionTokens)) << core->peer_id;
    EXPECT_GT(stats.bytes_sent, 0u) << core->peer_id;
    EXPECT_GT(stats.bytes_received, 0u) << core->peer_id;
    EXPECT_EQ(stats.error_count, 0u) << core->peer_id;
    // The connection's record names the member as its figures do.
    const auto rows = core->connections->with([](ConnectionTable& table) { return table; });
    EXPECT_TRUE(
        std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.second.peer_id == peer; }))
        << core->peer_id << " names its connection " << peer;
  }
}

TEST_F(SwarmProxyTest, LongRepliesEmptyRepliesAndBackendFailuresAllEnd) {
  const std::string long_text = std::string(6999, 'x') + "\n";
  const std::string split_euro = std::string(2999, 'a') + "€" + "b\n";
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    bool cut;
    std::optional<std::string> text;  // none: an error is expected
  } cases[] = {
      {"7000 bytes in one piece", {kEvent + long_text}, false, kEvent + long_text},
      {"exactly two whole pieces",
       {kEvent + std::string(5999 - kEvent.size(), 'y') + "\n"},
       false,
       kEvent + std::string(5999 - kEvent.size(), 'y') + "\n"},
      // A character split by the server's chunks and by the piece limit arrives whole.
      {"split character",
       {split_euro.substr(0, 3000), split_euro.substr(3000) + kEvent},
       false,
       split_euro + kEvent},
      // No chat event: no answer.
      {"empty reply", {""}, false, std::nullopt},
      {"cut mid-stream", {"data: partial\n"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    llm.set_chat_pieces(c.pieces, c.cut);
    const CollectedReply got = command(chat_body(true));
    EXPECT_FALSE(got.timed_out) << c.name;
    if (c.text) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error.value_or("");
      EXPECT_EQ(got.text(), *c.text) << c.name;
    } else {
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_TRUE(got.error->starts_with("Upstream error: ")) << *got.error;
    }
  }
}

TEST_F(SwarmProxyTest, ANewerRequestLeavesAnOlderOneRunningAndASilentProviderIsGivenUp) {
  // Two requests of the same consumer in flight at once: both get their whole reply.
  llm.set_chat_pieces({kEvent, "data: one\n", "data: two\n"});
  const auto [first, second] = two_commands(chat_body(true), chat_body(true));
  for (const auto* got : {&first, &second}) {
    EXPECT_FALSE(got->error) << got->error.value_or("");
    EXPECT_EQ(got->text(), kEvent + "data: one\ndata: two\n");
  }

  // A server that sends one line and then nothing: the line arrives, then the request is given up.
  FakeReply silent = FakeReply::chunked(200, "text/event-stream", {FakePiece{"data: one\n"}});
  silent.hang = true;
  llm.fail_path("/v1/chat/completions", silent);
  const CollectedReply got = command(chat_body(true));
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.text(), "data: one\n");
  EXPECT_EQ(got.error, std::string(kRemoteReplyTimeoutText));
}

TEST_F(SwarmProxyTest, AStoppedNodeEndsTheRequestsItWaitsFor) {
  FakeReply silent = FakeReply::chunked(200, "text/event-stream", {FakePiece{"data: one\n"}});
  silent.hang = true;
  llm.fail_path("/v1/chat/completions", silent);
  auto pending =
      asio::co_spawn(runtime_.executor(), collect(consumer_commands, chat_body(true), "/v1/chat/completions"),
                     asio::use_future);
  ASSERT_TRUE(eventually([&] { return !llm.requests().empty(); }));
  runtime_.block_on(stop(tasks_.at(1)));  // the consumer's node
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get().error, std::string(kSwarmNodeStoppedText));
}

// A request waiting for the store (its blocked-peer lookup) does not hold up
// the node: a request already under way still streams to its end meanwhile.
TEST_F(SwarmProxyTest, ARequestWaitingForTheStoreHoldsUpNoOtherRequest) {
  llm.set_chat_pieces({kEvent, "data: one\n", "data: two\n", "data: three\n"});
  llm.set_piece_delay(std::chrono::milliseconds(200));
  auto first =
      asio::co_spawn(runtime_.executor(), collect(consumer_commands, chat_body(true), "/v1/chat/completions"),
                     asio::use_future);
  ASSERT_TRUE(eventually([&] { return !llm.requests().empty(); }));

  // Every thread of the consumer's store waits until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 16; ++i) asio::post(consumer().db.jobs().pool(), [released] { released.wait(); });
  auto second =
      asio::co_spawn(runtime_.executor(), collect(consumer_commands, chat_body(true), "/v1/chat/completions"),
                     asio::use_future);
  const bool first_done = first.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(first_done);
  const CollectedReply got = first.get();
  EXPECT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.text(), kEvent + "data: one\ndata: two\ndata: three\n");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get().text(), kEvent + "data: one\ndata: two\ndata: three\n");
}

// Requests at once, long and 7,000 bytes each: while the provider's loop
// carries some, the next are opened and served beside it (their server calls
// and sealing on the other loop, their pieces sent from the node's loop); each
// gets its whole reply in order and one record on each side, and a server cut
// mid-stream fails each of them alike.
TEST_F(SwarmProxyTest, RequestsAtOnceEachGetTheirWholeReplyAndOneRecordOnEachSide) {
  const std::string long_line = std::string(6999, 'x') + "\n";
  const std::vector<std::string> pieces = {kEvent, long_line, "data: three\n"};
  const std::string expected = kEvent + long_line + "data: three\n";
  const auto at_once = [&](int count) {
    std::vector<std::future<CollectedReply>> replies;
    for (int i = 0; i < count; ++i) {
      replies.push_back(asio::co_spawn(runtime_.executor(),
                                       collect(consumer_commands, chat_body(true), "/v1/chat/completions"),
                                       asio::use_future));
    }
    std::vector<CollectedReply> got;
    for (auto& reply : replies) {
      if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) break;
      got.push_back(reply.get());
    }
    return got;
  };
  llm.set_chat_pieces(pieces);
  llm.set_piece_delay(std::chrono::milliseconds(20));
  const std::vector<CollectedReply> served = at_once(12);
  ASSERT_EQ(served.size(), 12u);
  for (const CollectedReply& got : served) {
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.text(), expected);
  }
  EXPECT_EQ(transactions_when(provider(), 12).size(), 12u);
  EXPECT_EQ(transactions_when(consumer(), 12).size(), 12u);

  llm.set_chat_pieces({"data: partial\n"}, true);
  const std::vector<CollectedReply> cut = at_once(6);
  ASSERT_EQ(cut.size(), 6u);
  for (const CollectedReply& got : cut) {
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->starts_with("Upstream error: ")) << *got.error;
  }
}

TEST_F(SwarmProxyTest, PlaintextServingWhenEncryptionIsOffStillNeedsTheProof) {
  ScopedEnv off("ZURERA_E2EE_ENABLED", "0");
  const CollectedReply whole = command(chat_body(false));
  ASSERT_FALSE(whole.error) << *whole.error;
  EXPECT_EQ(json::parse(whole.text())["choices"][0]["message"]["content"], "hello");
}

TEST_F(SwarmProxyTest, EncryptionOnWithoutARoomFailsRatherThanGoingPlain) {
  auto config = consumer().context->config;
  // The swarm's membership (and its room) is gone.
  config->update([](ClientConfig& current) { current.swarms.clear(); });
  const CollectedReply got = command(chat_body(false));
  EXPECT_EQ(got.error, std::string(kE2eeRoomMissingText));
  EXPECT_TRUE(got.chunks.empty());
}

// ---- a hand-made consumer: what the provider refuses ----

// A bare node that sends one message to the provider and gathers what comes
// back: the response, and the reply pieces the provider sends as requests.
struct Exchange {
  std::optional<StreamMessage> response;
  std::vector<EncryptedProxyStreamChunk> pieces;
  std::optional<std::string> piece_error;
};

// Boxed: `||` would merge a result that is itself a variant into its own.
asio::awaitable<std::optional<libp2p::NodeEvent>> boxed_event(std::shared_ptr<libp2p::Node> node) {
  co_return std::optional<libp2p::NodeEvent>(co_await node->next_event());
}

asio::awaitable<std::optional<libp2p::NodeEvent>> next_event(std::shared_ptr<libp2p::Node> node,
                                                             std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, bound);
  auto event = boxed_event(node);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto got = co_await (std::move(event) || std::move(expiry));
  if (got.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

asio::awaitable<Exchange> exchange(std::shared_ptr<libp2p::Node> node, libp2p::Multiaddr provider_address,
                                   StreamMessage message) {
  Exchange out;
  const libp2p::PeerId provider = *provider_address.peer_id();
  if (!node->is_connected(provider)) (void)node->dial(provider_address);
  const auto id = node->send_request(provider, encode_proxy_line(message));
  bool done = false;
  while (!done) {
    auto event = co_await next_event(node, std::chrono::seconds(10));
    if (!event) {
      ADD_FAILURE() << "no event";
      break;
    }
    if (auto* answer = std::get_if<libp2p::ResponseReceived>(&*event); answer && answer->request_id == id) {
      out.response = decode_proxy_line(answer->response).value();
      const auto* header = std::get_if<EncryptedProxyResponse>(&out.response->value);
      if (!header || header->error || !header->stream.value_or(false)) done = true;
    } else if (auto* failed = std::get_if<libp2p::OutboundFailure>(&*event);
               failed && failed->request_id == id) {
      ADD_FAILURE() << "request failed: " << failed->describe();
      done = true;
    } else if (auto* inbound = std::get_if<libp2p::InboundRequest>(&*event)) {
      auto piece = decode_proxy_line(inbound->request).value();
      (void)node->send_response(std::move(inbound->channel), encode_proxy_line(StreamMessage{Pong{}}));
      if (auto* sealed = std::get_if<EncryptedProxyStreamChunk>(&piece.value)) {
        out.pieces.push_back(*sealed);
        done = sealed->done;
      } else if (auto* error = std::get_if<ProxyResponseError>(&piece.value)) {
        out.piece_error = error->error;
        done = true;
      }
    }
  }
  co_return out;
}

class RawConsumerTest : public SwarmProxyCores {
 protected:
  void SetUp() override {
    SwarmProxyCores::SetUp();
    const std::string address = announce_of(provider(), kProxySwarm);
    raw = bare_node(runtime_.executor(), libp2p::Keypair::generate());
    provider_address = address;
    room_id = *resolve_proxy_room_id(consumer().context->config->snapshot(), std::nullopt,
                                     std::string(kProxySwarm));
  }
  void TearDown() override {
    shut_down(raw);
    SwarmProxyCores::TearDown();
  }
  // On the node's own executor, as every call of a node must be.
  void shut_down(std::shared_ptr<libp2p::Node> node) {
    runtime_.block_on([](std::shared_ptr<libp2p::Node> node) -> asio::awaitable<void> {
      node->shutdown();
      co_return;
    }(std::move(node)));
  }

  struct Sealed {
    EncryptedProxyRequest request;
    SecretKey32 key;
  };
  // A request as a consumer seals it, with a proof of `proof_peer` at `stamp`.
  Sealed seal(const std::string& req_id, const json& body, std::uint64_t stamp, const std::string& token,
              const std::string& room) {
    const RoomKeyPair room_pair = derive_room_keypair(derive_room_root(kProxyToken, room_id));
    const RoomKeyPair ephemeral = generate_ephemeral_keypair();
    auto key = agree_session_key(ephemeral.secret_key, room_pair.public_key, req_id, room);
    const std::string text = body.dump();
    EncryptedPayload payload = encrypt_payload(*key, req_id, "/v1/chat/completions", room, as_bytes(text));
    EncryptedProxyRequest request{
        .req_id = req_id,
        .path = "/v1/chat/completions",
        .room_id = room,
        .consumer_ephemeral_pk = ByteString(ephemeral.public_key.begin(), ephemeral.public_key.end()),
        .nonce = ByteString(payload.nonce.begin(), payload.nonce.end()),
        .ciphertext = ByteString(payload.ciphertext.begin(), payload.ciphertext.end()),
        .aad_version = 1,
        .auth = make_proxy_auth_proof(token, "raw-consumer", stamp)};
    return Sealed{std::move(request), std::move(*key)};
  }
  Sealed seal(const std::string& req_id, std::uint64_t stamp = proxy_auth_now()) {
    return seal(req_id, chat_body(true), stamp, kProxyToken, room_id);
  }

  Exchange send(const StreamMessage& message) {
    return runtime_.block_on(exchange(raw, *libp2p::Multiaddr::parse(provider_address), message));
  }

  std::shared_ptr<libp2p::Node> raw;
  std::string provider_address;
  std::string room_id;
};

TEST_F(RawConsumerTest, ASevenThousandByteReplyArrivesAs3000And3000And1000WithTheLastDone) {
  // One chat event without a line end, so that it is an answer and no line
  // end lets a piece go early.
  const std::string head = R"(data: {"choices":[],"z":")";
  const std::string reply = head + std::string(7000 - head.size() - 2, 'z') + R"("})";
  llm.set_chat_pieces({reply});
  Sealed sealed = seal("r-7000");
  const Exchange got = send(StreamMessage{sealed.request});
  ASSERT_TRUE(got.response);
  const auto& header = std::get<EncryptedProxyResponse>(got.response->value);
  EXPECT_EQ(header.stream, true);
  EXPECT_FALSE(header.error);
  EXPECT_TRUE(header.nonce.empty() && header.ciphertext.empty());
  ASSERT_EQ(got.pieces.size(), 3u);
  std::vector<std::size_t> sizes;
  std::string text;
  for (std::uint32_t seq = 0; seq < got.pieces.size(); ++seq) {
    const auto& piece = got.pieces[seq];
    EXPECT_EQ(piece.seq, seq);
    EXPECT_EQ(piece.done, seq == 2);
    EXPECT_EQ(piece.aad_version, 1);
    auto opened = decrypt_payload(sealed.key, "r-7000", format_chunk_request_id("/v1/chat/completions", seq),
                                  room_id, piece.nonce, piece.ciphertext);
    ASSERT_TRUE(opened) << opened.error();
    sizes.push_back(opened->size());
    text.append(opened->begin(), opened->end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3000, 3000, 1000}));
  EXPECT_EQ(text, reply);
}

TEST_F(RawConsumerTest, RefusalsCarryTheirTexts) {
  const std::uint64_t now = proxy_auth_now();
  Sealed tampered = seal("r-tampered");
  tampered.request.ciphertext[0] ^= 1;
  Sealed no_auth = seal("r-no-auth");
  no_auth.request.auth.reset();
  json unhosted = chat_body(true);
  unhosted["model"] = "m9";
  ScopedEnv e2ee("ZURERA_E2EE_ENABLED", std::nullopt);
  const struct {
    std::string name;
    StreamMessage message;
    std::string error_start;
  } cases[] = {
      {"tampered ciphertext", StreamMessage{tampered.request}, "decrypt: "},
      {"wrong room", StreamMessage{seal("r-room", chat_body(true), now, kProxyToken, "other-room").request},
       "no room secret for other-room"},
      {"proof under another swarm's token",
       StreamMessage{seal("r-token", chat_body(true), now, "another-token", room_id).request},
       "Proxy auth failed"},
      {"expired proof", StreamMessage{seal("r-old", now - kProxyAuthWindowSecs - 1).request},
       "Proxy auth failed"},
      {"future proof", StreamMessage{seal("r-new", now + kProxyAuthWindowSecs + 60).request},
       "Proxy auth failed"},
      {"no proof", StreamMessage{no_auth.request}, "Proxy auth required"},
      {"plaintext under encryption",
       StreamMessage{
           ProxyRequest{.req_id = "r-plain", .path = "/v1/chat/completions", .body = chat_body(false)}},
       "Plaintext proxy rejected; upgrade to E2EE v2"},
      // The provider's one server would answer it under the other model's name.
      {"a model its server does not host",
       StreamMessage{seal("r-unhosted", unhosted, now, kProxyToken, room_id).request},
       "No attached server hosts model 'm9'"},
  };
  for (const auto& c : cases) {
    const Exchange got = send(c.message);
    ASSERT_TRUE(got.response) << c.name;
    std::optional<std::string> error;
    if (auto* sealed = std::get_if<EncryptedProxyResponse>(&got.response->value)) {
      error = sealed->error;
      EXPECT_FALSE(sealed->stream) << c.name;
    } else if (auto* plain = std::get_if<ProxyResponse>(&got.response->value)) {
      error = plain->error;
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(error->starts_with(c.error_start)) << c.name << ": " << *error;
    EXPECT_TRUE(got.pieces.empty()) << c.name;
  }
  EXPECT_TRUE(llm.requests().empty()) << "nothing refused reached the server";
}

TEST_F(RawConsumerTest, AReplayedProofIsRefusedFromTheSameAndFromAnotherPeer) {
  const Sealed first = seal("r-once");
  const Exchange served = send(StreamMessage{first.request});
  ASSERT_TRUE(served.response);
  EXPECT_FALSE(std::get<EncryptedProxyResponse>(served.response->value).error);

  // The same request again, and its proof on a fresh request from another connection.
  const Exchange again = send(StreamMessage{first.request});
  ASSERT_TRUE(again.response);
  EXPECT_EQ(std::get<EncryptedProxyResponse>(again.response->value).error, std::string(kProxyAuthFailedText));

  Sealed stolen = seal("r-stolen");
  stolen.request.auth = first.request.auth;
  auto thief = bare_node(runtime_.executor(), libp2p::Keypair::generate());
  const Exchange replayed = runtime_.block_on(
      exchange(thief, *libp2p::Multiaddr::parse(provider_address), StreamMessage{stolen.request}));
  shut_down(thief);
  ASSERT_TRUE(replayed.response);
  EXPECT_EQ(std::get<EncryptedProxyResponse>(replayed.response->value).error,
            std::string(kProxyAuthFailedText));
  EXPECT_EQ(llm.requests().size(), 1u);
}

TEST_F(RawConsumerTest, AProofMessageAdmitsPlaintextOnlyWhenEncryptionIsOff) {
  ScopedEnv off("ZURERA_E2EE_ENABLED", "false");
  const StreamMessage plain{
      ProxyRequest{.req_id = "r-p", .path = "/v1/chat/completions", .body = chat_body(false)}};
  const Exchange refused = send(plain);
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(std::get<ProxyResponse>(refused.response->value).error, std::string(kProxyAuthRequiredText));

  const Exchange bad =
      send(StreamMessage{ProxyAuth{make_proxy_auth_proof("wrong", "raw-consumer", proxy_auth_now())}});
  ASSERT_TRUE(bad.response);
  EXPECT_EQ(std::get<ProxyResponseError>(bad.response->value).error, std::string(kProxyAuthFailedText));

  const Exchange proved =
      send(StreamMessage{ProxyAuth{make_proxy_auth_proof(kProxyToken, "raw-consumer", proxy_auth_now())}});
  ASSERT_TRUE(proved.response);
  EXPECT_TRUE(std::holds_alternative<Pong>(proved.response->value));
  const Exchange served = send(plain);
  ASSERT_TRUE(served.response);
  const auto& reply = std::get<ProxyResponse>(served.response->value);
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(json::parse(reply.body)["choices"][0]["message"]["content"], "hello");
}

// A plaintext request in pieces (start, chunks out of order, end) from a
// member that sent its proof is joined in seq order and served; before the
// proof nothing is even opened; an end with nothing open, or pieces that join
// into no JSON, are refused with their texts.
TEST_F(RawConsumerTest, APlaintextRequestInPiecesIsServedAfterTheProof) {
  ScopedEnv off("ZURERA_E2EE_ENABLED", "0");
  const std::string text = chat_body(false).dump();
  const std::size_t half = text.size() / 2;
  const auto error_of = [](const Exchange& got) -> std::optional<std::string> {
    if (!got.response) return "no answer";
    if (const auto* reply = std::get_if<ProxyResponse>(&got.response->value)) return reply->error;
    return std::nullopt;
  };
  const auto pong = [](const Exchange& got) {
    return got.response && std::holds_alternative<Pong>(got.response->value);
  };
  const StreamMessage start{ProxyRequestStart{.req_id = "r-pieces", .path = "/v1/chat/completions"}};
  EXPECT_EQ(error_of(send(start)), std::string(kProxyAuthRequiredText));
  EXPECT_EQ(error_of(send(StreamMessage{ProxyRequestEnd{.req_id = "r-pieces"}})),
            std::string(kProxyAuthRequiredText));

  ASSERT_TRUE(pong(
      send(StreamMessage{ProxyAuth{make_proxy_auth_proof(kProxyToken, "raw-consumer", proxy_auth_now())}})));
  EXPECT_TRUE(pong(send(start)));
  EXPECT_TRUE(pong(
      send(StreamMessage{ProxyRequestChunk{.req_id = "r-pieces", .seq = 1, .chunk = text.substr(half)}})));
  EXPECT_TRUE(pong(
      send(StreamMessage{ProxyRequestChunk{.req_id = "r-pieces", .seq = 0, .chunk = text.substr(0, half)}})));
  const Exchange served = send(StreamMessage{ProxyRequestEnd{.req_id = "r-pieces"}});
  ASSERT_TRUE(served.response);
  const auto& reply = std::get<ProxyResponse>(served.response->value);
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ(json::parse(reply.body)["choices"][0]["message"]["content"], "hello");

  EXPECT_EQ(error_of(send(StreamMessage{ProxyRequestEnd{.req_id = "r-pieces"}})), "Unknown proxy request");
  EXPECT_TRUE(
      pong(send(StreamMessage{ProxyRequestStart{.req_id = "r-bad", .path = "/v1/chat/completions"}})));
  EXPECT_TRUE(
      pong(send(StreamMessage{ProxyRequestChunk{.req_id = "r-bad", .seq = 0, .chunk = "{\"model\":"}})));
  const auto broken = error_of(send(StreamMessage{ProxyRequestEnd{.req_id = "r-bad"}}));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->rfind("Invalid JSON body: ", 0), 0u) << *broken;
}

// ---- a hostile stranger: what it may make the provider hold ----

// Dials and waits for the outcome: whether the connection came up.
asio::awaitable<bool> dial_outcome(std::shared_ptr<libp2p::Node> node, libp2p::Multiaddr address) {
  if (!node->dial(address)) co_return false;
  for (;;) {
    auto event = co_await next_event(node, std::chrono::seconds(10));
    if (!event) co_return false;
    if (std::holds_alternative<libp2p::ConnectionEstablished>(*event)) co_return true;
    if (std::holds_alternative<libp2p::OutgoingConnectionError>(*event)) co_return false;
  }
}

using Outcomes = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// One request stream that carries `size` bytes and no line end: whether the
// provider refused it (reset the stream) before all of it went out.
asio::awaitable<void> long_line(std::shared_ptr<libp2p::YamuxStream> stream, std::size_t size,
                                std::shared_ptr<Outcomes> refused) {
  const Bytes line(size, 'a');
  auto written = co_await stream->write(line);
  stream->reset();
  refused->try_send(boost::system::error_code(), !written);
}

// `streams` long lines at once on the node's connection to the provider; how
// many were refused. Every stream is open before any line goes, so the
// provider holds the lines side by side (a stream opened after an earlier
// line was written and reset would find nothing held).
asio::awaitable<int> lines_at_once(std::shared_ptr<libp2p::Node> node, libp2p::PeerId provider, int streams,
                                   std::size_t size) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<libp2p::YamuxStream>> opened;
  for (int i = 0; i < streams; ++i) {
    std::vector<std::string> protocols(1, "/zurera/proxy/1.0.0");
    auto stream = co_await node->open_stream(provider, std::move(protocols));
    if (stream) opened.push_back(stream->stream);
  }
  auto refused = std::make_shared<Outcomes>(executor, opened.size());
  for (auto& stream : opened) asio::co_spawn(executor, long_line(stream, size, refused), asio::detached);
  int count = 0;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const bool was_refused = co_await refused->async_receive(asio::use_awaitable);
    if (was_refused) ++count;
  }
  co_return count;
}

// The same on a new connection.
asio::awaitable<int> long_lines(std::shared_ptr<libp2p::Node> node, libp2p::Multiaddr provider_address,
                                int streams, std::size_t size) {
  const bool dialled = co_await dial_outcome(node, provider_address);
  if (!dialled) co_return -1;
  co_return co_await lines_at_once(std::move(node), *provider_address.peer_id(), streams, size);
}

// Lines longer than any request on eight streams at once, from a peer that
// has proved nothing (each would have been held whole under a 16 MiB cap):
// every one is refused before its writer is done. A member is served
// meanwhile, and the largest request a consumer sends (a body of exactly the
// swarm's limit, sealed) still passes from that stranger, which a refusal
// does not shut out.
TEST_F(RawConsumerTest, LongLinesFromAStrangerAreRefusedAsTheyArriveAndTheLargestRequestStillPasses) {
  constexpr int kStreams = 8;
  const std::size_t size = kProxyRequestLineLimit + kProxyRequestLineLimit / 2;
  EXPECT_EQ(runtime_.block_on(long_lines(raw, *libp2p::Multiaddr::parse(provider_address), kStreams, size)),
            kStreams);

  const CollectedReply member = command(chat_body(false));
  ASSERT_FALSE(member.error) << *member.error;
  EXPECT_EQ(json::parse(member.text())["choices"][0]["message"]["content"], "hello");

  json body = chat_body(false);
  body["messages"][0]["content"] = "";
  const std::size_t bare = body.dump().size();
  body["messages"][0]["content"] = std::string(kSwarmRequestBodyLimit - bare, 'x');
  ASSERT_EQ(body.dump().size(), kSwarmRequestBodyLimit);
  const Sealed largest = seal("r-largest", body, proxy_auth_now(), kProxyToken, room_id);
  ASSERT_GT(encode_proxy_line(StreamMessage{largest.request}).size(), 3 * kSwarmRequestBodyLimit);
  const Exchange got = send(StreamMessage{largest.request});
  ASSERT_TRUE(got.response);
  EXPECT_FALSE(std::get<EncryptedProxyResponse>(got.response->value).error);
  ASSERT_FALSE(llm.requests().empty());
  const json served = json::parse(llm.requests().back().body);
  EXPECT_EQ(served["messages"][0]["content"].get<std::string>().size(), kSwarmRequestBodyLimit - bare);
}

// A stranger may make the provider hold one request's worth on its
// connection; once a proof of its membership is accepted (on a sealed request
// or in a proof message), its requests are no longer held to that bound.
TEST_F(RawConsumerTest, AnAcceptedProofLiftsTheStrangersBound) {
  // Two lines at once, each under the longest request, together past one
  // connection's bound. When the bound is passed, each writer still has more
  // than a stream window to go, so a refusal shows as a failed write: with a
  // shorter tail the window took it all before a slow provider's reset came.
  const std::size_t size = kUnprovedBytesPerConnection * 4 / 5;
  static_assert(kUnprovedBytesPerConnection * 4 / 5 - kUnprovedBytesPerConnection / 2 >
                2 * libp2p::kYamuxInitialWindow);
  const libp2p::PeerId provider_id = *libp2p::Multiaddr::parse(provider_address)->peer_id();
  const struct {
    const char* name;
    bool served;  // a sealed request, answered (else a proof message, answered with a pong)
  } cases[] = {{"a sealed request", true}, {"a proof message", false}};
  for (const auto& c : cases) {
    if (c.served) {
      EXPECT_GE(runtime_.block_on(long_lines(raw, *libp2p::Multiaddr::parse(provider_address), 2, size)), 1)
          << c.name << ": a stranger is held to its bound";
    }
    const StreamMessage proof =
        c.served
            ? StreamMessage{seal("r-member").request}
            : StreamMessage{ProxyAuth{make_proxy_auth_proof(kProxyToken, "raw-member", proxy_auth_now())}};
    const Exchange proved = send(proof);
    ASSERT_TRUE(proved.response) << c.name;
    if (c.served) {
      EXPECT_FALSE(std::get<EncryptedProxyResponse>(proved.response->value).error) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<Pong>(proved.response->value)) << c.name;
    }
    EXPECT_EQ(runtime_.block_on(lines_at_once(raw, provider_id, 2, size)), 0) << c.name;
    // The next case starts as a stranger again, on a node of its own.
    shut_down(raw);
    raw = bare_node(runtime_.executor(), libp2p::Keypair::generate());
    ASSERT_TRUE(runtime_.block_on(dial_outcome(raw, *libp2p::Multiaddr::parse(provider_address)))) << c.name;
  }
}

// Connections from one address past its cap (8) are refused before any
// handshake, the member's own connection among the eight, and the member is
// still served.
TEST_F(RawConsumerTest, ConnectionsFromOneAddressPastTheCapAreRefusedAndTheMemberIsStillServed) {
  std::vector<std::shared_ptr<libp2p::Node>> strangers;
  int up = 0;
  for (int i = 0; i < 10; ++i) {
    strangers.push_back(bare_node(runtime_.executor(), libp2p::Keypair::generate()));
    up += runtime_.block_on(dial_outcome(strangers.back(), *libp2p::Multiaddr::parse(provider_address))) ? 1
                                                                                                         : 0;
  }
  EXPECT_LE(up, 7) << "the member holds at least one of the eight places";
  EXPECT_GE(up, 5);
  const CollectedReply member = command(chat_body(false));
  ASSERT_FALSE(member.error) << *member.error;
  for (auto& stranger : strangers) shut_down(stranger);
}

}  // namespace
}  // namespace zurera::test
