// Proxy messages on a request-response stream: one compact JSON line each way,
// read through the swarm node's codec (its caps included).
#include "swarm/proxy_line.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "network/proxy_limits.hpp"
#include "peer/tests/support/run_coroutine.hpp"
#include "platform/libp2p/errors.hpp"
#include "platform/libp2p/tests/memory_stream.hpp"
#include "swarm/node_settings.hpp"
#include "swarm/swarm_node.hpp"
#include "swarm/swarm_proxy.hpp"

namespace zurera {
namespace {

namespace libp2p = platform::libp2p;
namespace asio = boost::asio;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Writes `wire` on one end (then closes it) and reads one request (or response) from the other with the
// node's codec.
libp2p::IoResult<Bytes> read_through_codec(const std::string& wire, bool response = false) {
  libp2p::IoResult<Bytes> result = libp2p::io_fail(libp2p::Errc::kAborted);
  test::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [writer, reader] =
        libp2p::testing::memory_stream_pair(executor, {.max_read = SIZE_MAX, .capacity = wire.size() + 16});
    const auto codec = swarm_node_config(SwarmNodeSettings{}).request_response.codec;
    auto written = co_await writer->write(bytes_of(wire));
    EXPECT_TRUE(written);
    co_await writer->close_write();
    if (response) {
      result = co_await codec.read_response(*reader);
    } else {
      result = co_await codec.read_request(*reader);
    }
  }());
  return result;
}

TEST(ProxyLine, MessagesRoundTripAsOneCompactLine) {
  ProxyRequest request{.req_id = "r1", .path = "/v1/chat/completions", .body = {{"prompt", "two\nlines"}}};
  const StreamMessage message{request};
  const Bytes line = encode_proxy_line(message);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 0);
  auto read = read_through_codec(std::string(line.begin(), line.end()) + "\n");
  ASSERT_TRUE(read) << read.error().message();
  auto decoded = decode_proxy_line(*read);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, message);
  EXPECT_EQ(proxy_line_kind(message), "proxyrequest");
  EXPECT_EQ(proxy_line_kind(StreamMessage{Pong{}}), "pong");
}

TEST(ProxyLine, WhatALineMayAndMayNotHold) {
  struct Case {
    std::string line;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping"})", true},
      {"{\"type\":\"ping\"}\r", true},  // a carriage return before the line feed is white space
      {"", false},
      {R"({"type":"ping"} {"type":"pong"})", false},
      {R"({"type":"nosuch"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_proxy_line(bytes_of(c.line)).has_value(), c.decodes) << c.line;
  EXPECT_TRUE(std::holds_alternative<Ping>(decode_proxy_line(bytes_of(R"({"type":"ping"})"))->value));
}

TEST(ProxyLine, TheCodecNeedsTheLineFeedAndCapsTheLine) {
  // No line feed before the writer closed: the message is never decoded.
  auto unterminated = read_through_codec(R"({"type":"ping"})");
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error(), libp2p::make_error_code(libp2p::Errc::kUnexpectedEof));

  // A request line beyond its cap is refused as invalid data; a response (a
  // whole reply the vault sealed) may be several megabytes, up to its own cap.
  auto over = read_through_codec(std::string(kProxyRequestLineLimit + 1, 'a') + "\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), libp2p::make_error_code(libp2p::Errc::kInvalidData));
  const std::string big(3 * 1024 * 1024, 'a');
  auto large =
      read_through_codec(R"({"type":"proxyresponseerror","req_id":"r","error":")" + big + "\"}\n", true);
  ASSERT_TRUE(large) << large.error().message();
  auto over_response = read_through_codec(std::string(kProxyResponseLineLimit + 1, 'a') + "\n", true);
  ASSERT_FALSE(over_response);
}

// The largest request a consumer sends: a body of exactly the swarm's body
// limit, sealed, whose ciphertext bytes all take three digits (the longest
// array form), with the longest ids. It fits the request cap, which is well
// under the 16 MiB of a whole sealed reply.
TEST(ProxyLine, TheLargestSealedRequestFitsTheRequestCap) {
  const ByteString worst(kSwarmRequestBodyLimit + 16, 255);
  EncryptedProxyRequest request{.req_id = "p2p_00000000-0000-4000-8000-000000000000",
                                .path = "/v1/chat/completions",
                                .room_id = std::string(64, 'f'),
                                .consumer_ephemeral_pk = ByteString(32, 255),
                                .nonce = ByteString(12, 255),
                                .ciphertext = worst,
                                .aad_version = 1,
                                .auth = ProxyAuthProof{.peer_id = "00000000-0000-4000-8000-000000000000",
                                                       .timestamp = UINT64_MAX,
                                                       .mac = std::string(64, 'f')}};
  const Bytes line = encode_proxy_line(StreamMessage{request});
  EXPECT_LE(line.size(), kProxyRequestLineLimit);
  EXPECT_GT(line.size(), kProxyRequestLineLimit - kRequestLineEnvelope) << "the cap follows the body limit";
  EXPECT_LT(kProxyRequestLineLimit, kProxyResponseLineLimit / 4);
  auto read = read_through_codec(std::string(line.begin(), line.end()) + "\n");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), line.size());
}

// A peer may take the request-response time-out (600 s) to answer a request:
// the consumer waits that long for the answer (a whole reply comes only once
// the server is done with it), a provider's exchange with its inference vault
// may last as long, and the local request's own wait for a silent peer is
// longer still, so that the transport ends a request it gives up with its own
// words. Once answered, a reply in pieces may stay silent for the reply
// time-out between its pieces.
TEST(SwarmProxyBounds, AnAnswerMayTakeTheRequestTimeOut) {
  const SwarmNodeSettings settings;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(settings.request_timeout, std::chrono::seconds(600));
  EXPECT_EQ(reply_deadline(settings, false, now) - now, settings.request_timeout);
  EXPECT_EQ(reply_deadline(settings, true, now) - now, settings.proxy_reply_timeout);
  EXPECT_EQ(vault_exchange_limit(settings), settings.request_timeout);
  EXPECT_GT(kRemoteReplyIdleTimeout, settings.request_timeout);
}

}  // namespace
}  // namespace zurera
