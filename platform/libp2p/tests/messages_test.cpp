// The message readers above the streams: one line per request-response
// message, and the identify message, in every read chunk size.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/libp2p/identify.hpp"
#include "platform/libp2p/request_response_codec.hpp"
#include "platform/libp2p/tests/memory_stream.hpp"
#include "platform/libp2p/tests/run_task.hpp"
#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {
namespace {

using testing::memory_stream_pair;
using testing::run_task;

// Writes `wire` (then closes) and reads one line back with reads of `chunk` bytes.
IoResult<Bytes> read_line_from(boost::asio::io_context& io, const Bytes& wire, std::size_t chunk,
                               std::size_t max_line) {
  auto [writer, reader] = memory_stream_pair(io.get_executor(), {.max_read = chunk});
  auto test = [&]() -> Task<IoResult<Bytes>> {
    // The whole input is written before reading starts, so it has to fit the default capacity of 1
    // MiB; anything larger would wait for a reader that has not begun.
    co_await writer->write(wire);
    co_await writer->close_write();
    auto line = co_await read_line_message(*reader, max_line);
    co_return line;
  };
  return run_task(io, test());
}

TEST(LineCodec, OneLineInEveryChunkSize) {
  boost::asio::io_context io;
  // The \\n inside the text is a backslash and an n, as JSON escapes it, and not a line feed byte,
  // so the message still ends at the one pushed below.
  Bytes line = to_bytes("{\"type\":\"ping\",\"text\":\"a\\nb\"}");
  Bytes wire = line;
  wire.push_back('\n');
  // Runs from one byte per read up to a limit larger than the whole input, so the line feed
  // arrives alone, with other bytes and in a single read.
  for (std::size_t chunk = 1; chunk <= wire.size() + 1; ++chunk) {
    auto got = read_line_from(io, wire, chunk, 1024);
    ASSERT_TRUE(got) << got.error().message() << " chunk " << chunk;
    EXPECT_EQ(*got, line);
  }
}

TEST(LineCodec, RefusesWhatIsNotOneWholeLine) {
  boost::asio::io_context io;
  struct Case {
    const char* what;
    std::string wire;
    std::size_t max_line;
    Errc error;
  };
  // The error tells the causes apart: input that ends early is kUnexpectedEof, too many bytes is
  // kInvalidData. The 5000-byte case has no line feed and is closed as well, yet must report the
  // length, because the limit is passed before the end is reached.
  for (const auto& c :
       {Case{"closed before the line feed", "{\"type\":\"ping\"}", 1024, Errc::kUnexpectedEof},
        Case{"closed before any byte", "", 1024, Errc::kUnexpectedEof},
        Case{"longer than allowed", std::string(100, 'x') + "\n", 99, Errc::kInvalidData},
        Case{"longer than allowed, no line feed yet", std::string(5000, 'x'), 99, Errc::kInvalidData}}) {
    // One byte at a time, an odd size that does not divide the inputs evenly, and no limit at all
    // must give the same error.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      auto got = read_line_from(io, to_bytes(c.wire), chunk, c.max_line);
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), make_error_code(c.error)) << c.what;
    }
  }
  // Exactly the limit is fine; an empty line is a (empty) message.
  EXPECT_TRUE(read_line_from(io, to_bytes(std::string(99, 'x') + "\n"), 3, 99));
  EXPECT_EQ(read_line_from(io, to_bytes("\n"), 1, 10).value(), Bytes{});
}

// A line past the limit is refused as soon as one byte more than the limit
// has arrived: the rest is never read, however much of it is waiting.
TEST(LineCodec, ALongLineIsRefusedWithoutReadingWhatLiesPastTheLimit) {
  boost::asio::io_context io;
  // The capacity of 1,048,576 holds all 100,000 bytes, so the write finishes with nobody reading.
  // With max_read unlimited the stream would hand over everything at once, so it is the line
  // reader itself that has to ask for little.
  auto [writer, reader] = memory_stream_pair(io.get_executor(), {.max_read = SIZE_MAX, .capacity = 1 << 20});
  auto test = [&]() -> Task<std::size_t> {
    co_await writer->write(Bytes(100'000, 'x'));
    co_await writer->close_write();
    auto line = co_await read_line_message(*reader, 99);
    EXPECT_EQ(line.error(), make_error_code(Errc::kInvalidData));
    // Drains what the line reader left behind; the count shows how much it took.
    std::size_t left = 0;
    std::uint8_t buffer[4096];
    for (;;) {
      auto n = co_await reader->read_some(buffer);
      if (!n) break;
      left += *n;
    }
    co_return left;
  };
  // With a limit of 99 the reader may take 100 bytes: 99 allowed and one more that could have been
  // the line feed. That leaves 99,900.
  EXPECT_EQ(run_task(io, test()), 100'000u - 100u);
}

TEST(LineCodec, WriterEndsTheLineAndClosesItsSide) {
  boost::asio::io_context io;
  auto [writer, reader] = memory_stream_pair(io.get_executor());
  auto test = [&]() -> Task<std::string> {
    // There is no close_write here on purpose: the loop below ends only when the reader sees the
    // end of the stream, so the test would hang if write_line_message did not close its side.
    co_await write_line_message(*writer, to_bytes("{\"type\":\"pong\"}"));
    Bytes all;
    std::uint8_t buffer[64];
    for (;;) {
      auto n = co_await reader->read_some(buffer);
      if (!n) break;
      all.insert(all.end(), buffer, buffer + *n);
    }
    co_return std::string(as_text(all));
  };
  EXPECT_EQ(run_task(io, test()), "{\"type\":\"pong\"}\n");
}

TEST(IdentifyMessage, RoundTripsAndSkipsAddressesItCannotParse) {
  IdentifyInfo info;
  info.protocol_version = "/zurera/1.0.0";
  info.agent_version = "agent/1";
  info.listen_addrs = {*Multiaddr::parse("/ip4/10.0.0.5/tcp/4001"),
                       *Multiaddr::parse("/dns4/peer-a/tcp/4001")};
  info.observed_addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/55555");
  info.protocols = {"/ipfs/id/1.0.0", "/zurera/proxy/1.0.0"};
  // The key travels in its protobuf encoding and is compared in that form, not as the raw 32
  // bytes.
  Bytes key = Keypair::generate().public_key_protobuf();
  auto decoded = decode_identify(encode_identify(info, key));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->public_key, key);
  EXPECT_EQ(decoded->info.protocol_version, info.protocol_version);
  EXPECT_EQ(decoded->info.agent_version, info.agent_version);
  EXPECT_EQ(decoded->info.listen_addrs, info.listen_addrs);
  EXPECT_EQ(decoded->info.observed_addr, info.observed_addr);
  EXPECT_EQ(decoded->info.protocols, info.protocols);

  // A QUIC address (unknown here) next to a TCP one: only the TCP one is kept.
  Bytes quic = {0x04, 1, 2, 3, 4, 0x91, 0x02, 0x0f, 0xa1, 0xcc, 0x03};  // /ip4/1.2.3.4/udp/4001/quic-v1
  Bytes message;
  // Builds a length-delimited protobuf field by hand: tag, length as a varint, then the value.
  // This allows an address that Multiaddr could not produce.
  auto field = [&](std::uint8_t tag, BytesView value) {
    message.push_back(tag);
    append_varint(message, value.size());
    append(message, value);
  };
  // Tag 0x12 is field 2, the repeated listen address. The unknown address goes first, so the test
  // also shows that skipping it does not stop the decoding of the one after it.
  field(0x12, quic);
  field(0x12, info.listen_addrs[0].to_bytes());
  auto mixed = decode_identify(message);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->info.listen_addrs, std::vector<Multiaddr>{info.listen_addrs[0]});
  // The length says 5 but one byte follows. Unlike an unknown address, this makes the whole
  // message fail.
  EXPECT_FALSE(decode_identify(Bytes{0x12, 0x05, 0x01}));  // a field cut short
}

}  // namespace
}  // namespace zurera::platform::libp2p
