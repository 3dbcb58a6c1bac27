// The vault connection's frames over a connected socket pair: what a reader
// takes and refuses (the length limit before any body byte, a short stream,
// what may follow the message) and a round trip of a real request.
#include "sidecar/ipc_frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "peer/tests/support/run_coroutine.hpp"
#include "platform/asio/use_tuple.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Sends frames over a connected socket pair and compares what the reader makes of them. Frames are
// put together here by hand, a four-byte length with the low byte first and then the body, so the
// expected bytes do not come from the writer being tested. read_raw runs a writer and a reader
// side by side and returns the reader's result with the bytes it left behind. The last test goes
// the other way: it writes a real request and checks both the raw bytes and the message read back.
std::string length_prefix(std::uint32_t length) {
  return std::string{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                     static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
}

// The length counts the body alone, not its own four bytes: the 15 bytes of kPing get the prefix
// 0f 00 00 00.
std::string frame(std::string body) {
  return length_prefix(static_cast<std::uint32_t>(body.size())) + body;
}

struct Outcome {
  // Starts as an error, so a run in which the reader never finished cannot pass for a message
  // read.
  Result<StreamMessage> message = fail("not read");
  std::string left;  // what the reader had not consumed, read afterwards
};

// Writes `raw` from one end (then closes it) while the other end reads one frame.
Outcome read_raw(std::string raw) {
  Outcome out;
  // Values come in as parameters because those are kept in the coroutine's frame, while captures
  // would live in the closure object.
  test::run([](std::string raw, Outcome& out) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    IpcSocket writer(executor), reader(executor);
    asio::local::connect_pair(writer, reader);
    auto write = [](IpcSocket& socket, std::string raw) -> asio::awaitable<void> {
      (void)co_await asio::async_write(socket, asio::buffer(raw), kUseTuple);
      // The close ends the stream. Without it a frame cut short, and the read of the leftovers,
      // would wait for bytes that never come.
      socket.close();
    };
    auto read = [](IpcSocket& socket, Outcome& out) -> asio::awaitable<void> {
      out.message = co_await read_ipc_frame(socket);
      std::string rest(64, '\0');
      // The read ends at 64 bytes or at the end of the stream, so the error code is expected and n
      // alone matters. Cases must leave fewer than 64 bytes to be seen whole.
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(rest), kUseTuple);
      out.left = rest.substr(0, n);
    };
    auto writing = write(writer, std::move(raw));
    auto reading = read(reader, out);
    // Both ends must run together: a frame at the limit can be larger than the socket's buffer,
    // and a writer awaited alone would then never finish.
    co_await (std::move(writing) && std::move(reading));
  }(std::move(raw), out));
  return out;
}

const std::string kPing = R"({"type":"ping"})";

TEST(IpcFrame, ReaderTakesAndRefuses) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> error;  // none: a ping is read
    std::string left = "";
  };
  // Byte strings holding zeros carry an explicit size, since a plain literal would end at the
  // first zero. The body cut short announces 40 bytes and sends 15; the extra x is counted in the
  // length, so it is the message parser that refuses it.
  const std::vector<Case> cases{
      {"a whole frame", frame(kPing), std::nullopt},
      {"white space after the message", frame(kPing + " \r\n\t"), std::nullopt},
      {"another byte after the message", frame(kPing + "x"), "trailing characters"},
      {"an empty body", frame(""), ""},
      {"a length cut short", std::string("\x05\x00", 2), std::string(kIpcEarlyEofText)},
      {"a body cut short", length_prefix(40) + kPing, std::string(kIpcEarlyEofText)},
      {"a length over the limit, no body byte read", length_prefix(kIpcFrameLimit + 1) + "body",
       std::string(kIpcFrameTooLargeText), "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = read_raw(c.raw);
    if (!c.error) {
      ASSERT_TRUE(out.message) << out.message.error();
      EXPECT_EQ(*out.message, StreamMessage{Ping{}});
    } else {
      ASSERT_FALSE(out.message);
      EXPECT_NE(out.message.error().find(*c.error), std::string::npos) << out.message.error();
    }
    // Over the limit the reader must stop after the four length bytes, so "body" is still in the
    // socket.
    EXPECT_EQ(out.left, c.left);
  }
}

// The limit itself is allowed: 15 bytes of ping and kIpcFrameLimit - 15 spaces make exactly
// kIpcFrameLimit, and the spaces pass as white space after the message.
TEST(IpcFrame, LengthAtTheLimitIsRead) {
  std::string body = kPing + std::string(kIpcFrameLimit - kPing.size(), ' ');
  const Outcome out = read_raw(frame(std::move(body)));
  ASSERT_TRUE(out.message) << out.message.error();
  EXPECT_EQ(*out.message, StreamMessage{Ping{}});
}

TEST(IpcFrame, WrittenFrameIsLittleEndianLengthAndCompactJson) {
  const StreamMessage request{EncryptedProxyRequest{.req_id = "r1",
                                                    .path = "/api/chat",
                                                    .room_id = "room",
                                                    .consumer_ephemeral_pk = ByteString(32, 7),
                                                    .nonce = ByteString(12, 1),
                                                    .ciphertext = ByteString{200, 0, 255},
                                                    .aad_version = 1,
                                                    .auth = ProxyAuthProof{"peer", 5, "ab"}}};
  std::string raw;
  Result<StreamMessage> back = fail("not read");
  test::run([](const StreamMessage& request, std::string& raw,
               Result<StreamMessage>& back) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Bytes can be taken from a stream once, so each of the two ways of reading gets its own pair.
    IpcSocket a(executor), b(executor), c(executor), d(executor);
    asio::local::connect_pair(a, b);
    asio::local::connect_pair(c, d);
    // One copy is read raw, the other through the reader.
    (void)co_await write_ipc_frame(a, request);
    (void)co_await write_ipc_frame(c, request);
    // Gives b an end of stream, so the read below stops at the frame's end instead of waiting for
    // 4096 bytes. A request whose frame outgrew 4096 would be cut here.
    a.close();
    raw.resize(4096);
    auto [ec, n] = co_await asio::async_read(b, asio::buffer(raw), kUseTuple);
    raw.resize(n);
    // The other end, c, is still open, so the reader has to finish by the length and not by the
    // end of the stream.
    back = co_await read_ipc_frame(d);
  }(request, raw, back));
  const std::string body = stream_message_to_json(request);
  EXPECT_EQ(raw, length_prefix(static_cast<std::uint32_t>(body.size())) + body);
  // No text field of the request holds a space, so one found here would come from the JSON layout.
  EXPECT_EQ(body.find(' '), std::string::npos);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, request);
}

}  // namespace
}  // namespace zurera
