// multistream-select between an in-memory dialer and listener, in every read
// chunk size, plus the decoder's refusals.
#include "platform/libp2p/multistream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/libp2p/tests/memory_stream.hpp"
#include "platform/libp2p/tests/run_task.hpp"

namespace zurera::platform::libp2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::memory_stream_pair;
using testing::run_task;
using Outcome = std::pair<IoResult<std::string>, IoResult<std::string>>;

// One case for negotiate(): the dialer tries its proposals in order, and on agreement both ends
// must report dialer_gets.
struct Negotiation {
  std::vector<std::string> proposals;
  std::vector<std::string> supported;
  std::string dialer_gets;  // empty: refused
};

// Runs both ends of one negotiation over a fresh stream pair whose reads give at most `chunk`
// bytes, and returns the dialer's result first, then the listener's.
Outcome negotiate(boost::asio::io_context& io, const Negotiation& n, std::size_t chunk) {
  auto [dialer, listener] = memory_stream_pair(io.get_executor(), {.max_read = chunk});
  auto dial = [&]() -> Task<IoResult<std::string>> {
    auto r = co_await multistream_select(*dialer, n.proposals);
    // Without the reset a refused listener would go on waiting for another proposal, and both()
    // would not finish.
    if (!r) dialer->reset();  // a dialer that gives up drops the stream
    co_return r;
  };
  auto listen = [&]() -> Task<IoResult<std::string>> {
    co_return co_await multistream_listen(*listener, n.supported);
  };
  auto both = [&]() -> Task<Outcome> {
    // The && waits for both ends. A refusal comes back as an IoResult, not as an exception, so it
    // does not cancel the other side.
    auto [a, b] = co_await (dial() && listen());
    co_return Outcome{a, b};
  };
  return run_task(io, both());
}

TEST(Multistream, AgreesInEveryChunkSize) {
  boost::asio::io_context io;
  // The third case shows that the dialer's order decides: /a is refused and /b agreed, although
  // the listener lists /c first.
  const std::vector<Negotiation> cases = {
      {{"/noise"}, {"/noise"}, "/noise"},
      {{"/zurera/proxy/1.0.0", "/zurera/proxy/2.0.0"}, {"/zurera/proxy/2.0.0"}, "/zurera/proxy/2.0.0"},
      {{"/a", "/b", "/c"}, {"/c", "/b"}, "/b"},
      {{"/yamux/1.0.0"}, {"/mplex/6.7.0"}, ""},
  };
  for (const auto& c : cases) {
    // The header frame is 20 bytes and the longest proposal frame here 21, so the sizes run from
    // reads that split every frame to reads with room for both (41).
    for (std::size_t chunk = 1; chunk <= 48; ++chunk) {
      auto [dialer, listener] = negotiate(io, c, chunk);
      if (c.dialer_gets.empty()) {
        ASSERT_FALSE(dialer);
        EXPECT_EQ(dialer.error(), make_error_code(Errc::kUnsupportedProtocols));
        EXPECT_FALSE(listener);
      } else {
        ASSERT_TRUE(dialer) << dialer.error().message() << " chunk " << chunk;
        ASSERT_TRUE(listener) << listener.error().message();
        EXPECT_EQ(*dialer, c.dialer_gets);
        EXPECT_EQ(*listener, c.dialer_gets);
      }
    }
  }
}

TEST(Multistream, DialerPipelinesAndListenerLeavesFollowingBytesUnread) {
  boost::asio::io_context io;
  // With 7-byte reads the header takes bytes 0 to 19, the /echo frame 20 to 26 and the data starts
  // at 27. A listener that always read full chunks would take bytes 21 to 27 in its fourth read
  // and swallow the "p".
  auto [dialer, listener] = memory_stream_pair(io.get_executor(), {.max_read = 7});
  auto test = [&]() -> Task<bool> {
    // A lazy dialer: header, proposal and first data in one write.
    Bytes out = encode_multistream_message(kMultistreamProtocol);
    append(out, encode_multistream_message("/echo"));
    append(out, as_bytes("payload"));
    co_await dialer->write(out);
    std::vector<std::string> supported = {"/echo"};
    auto chosen = co_await multistream_listen(*listener, supported);
    // Checks inside these coroutines are EXPECT_ ones: a failing ASSERT_ does a plain return,
    // which a coroutine may not contain.
    EXPECT_TRUE(chosen && *chosen == "/echo");
    std::uint8_t rest[7];
    // The dialer never closes its side, so a swallowed byte would leave this read waiting for a
    // seventh.
    auto r = co_await read_exact(*listener, rest);
    EXPECT_TRUE(r);
    co_return as_text(rest) == "payload";
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Multistream, DialerSendsHeaderAndProposalBeforeReading) {
  boost::asio::io_context io;
  auto [dialer, listener] = memory_stream_pair(io.get_executor());
  auto test = [&]() -> Task<std::string> {
    std::vector<std::string> proposals = {"/noise"};
    auto select = [&]() -> Task<void> { co_await multistream_select(*dialer, proposals); };
    auto executor = co_await boost::asio::this_coro::executor;
    // Spawned, not awaited: select() needs an answer that this listener never gives, so awaiting
    // it here would block the read below.
    boost::asio::co_spawn(executor, select(), boost::asio::detached);
    // 20 bytes of header frame and 8 of proposal: a length byte, the six characters of /noise and
    // a line feed.
    std::uint8_t wire[28];
    co_await read_exact(*listener, wire);  // arrives although the listener has said nothing
    listener->reset();
    co_return std::string(as_text(wire));
  };
  EXPECT_EQ(run_task(io, test()), std::string("\x13/multistream/1.0.0\n\x07/noise\n"));
}

// A lazy dialer's first write carries header, proposal and message; the
// listener serves it and the reply reads once the echo has been checked.
TEST(Multistream, LazyDialerIsServedFromItsFirstWrite) {
  boost::asio::io_context io;
  // The first write is 46 bytes (20 of header, 21 of proposal, 5 of message), so 64 leaves room
  // for it in one read, while 1 and 5 split its frames.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
    auto [dialer_end, listener] = memory_stream_pair(io.get_executor(), {.max_read = chunk});
    LazySelectStream dialer(std::shared_ptr<Stream>(std::move(dialer_end)), "/zurera/proxy/1.0.0");
    auto test = [&]() -> Task<std::string> {
      co_await dialer.write(as_bytes("ping\n"));
      // All of it is there before the listener has said a word.
      const Bytes expected = [] {
        Bytes wire = encode_multistream_message(kMultistreamProtocol);
        append(wire, encode_multistream_message("/zurera/proxy/1.0.0"));
        append(wire, as_bytes("ping\n"));
        return wire;
      }();
      Bytes wire(expected.size());
      co_await read_exact(*listener, wire);
      EXPECT_EQ(wire, expected);
      // The listener answers as it answers any dialer, then replies.
      co_await listener->write(encode_multistream_message(kMultistreamProtocol));
      co_await listener->write(encode_multistream_message("/zurera/proxy/1.0.0"));
      co_await listener->write(as_bytes("pong"));
      co_await listener->close_write();
      std::uint8_t reply[4];
      // The read goes through the lazy stream, which must take the 41 bytes of header and echoed
      // protocol off first; only "pong" may reach the caller.
      auto read = co_await read_exact(dialer, reply);
      EXPECT_TRUE(read) << read.error().message();
      co_return std::string(as_text(reply));
    };
    EXPECT_EQ(run_task(io, test()), "pong") << "chunk " << chunk;
  }
}

TEST(Multistream, LazyDialerFailsCleanlyWhenRefused) {
  boost::asio::io_context io;
  struct Case {
    std::vector<std::string> supported;  // empty: the listener answers garbage
    Errc expected;
  };
  // In the first case the listener refuses the proposal. In the second it sends a valid header,
  // then names a protocol that was not proposed.
  const std::vector<Case> cases = {{{"/zurera/proxy/2.0.0"}, Errc::kUnsupportedProtocols},
                                   {{}, Errc::kProtocolError}};
  for (const auto& c : cases) {
    auto [dialer_end, listener] = memory_stream_pair(io.get_executor());
    LazySelectStream dialer(std::shared_ptr<Stream>(std::move(dialer_end)), "/zurera/proxy/1.0.0");
    auto listen = [&]() -> Task<void> {
      if (c.supported.empty()) {
        co_await listener->write(encode_multistream_message(kMultistreamProtocol));
        co_await listener->write(encode_multistream_message("/other"));
        co_return;
      }
      co_await multistream_listen(*listener, c.supported);
    };
    using Reads = std::pair<IoResult<std::size_t>, IoResult<std::size_t>>;
    auto dial = [&]() -> Task<Reads> {
      co_await dialer.write(as_bytes("ping\n"));
      std::uint8_t buffer[8];
      auto first = co_await dialer.read_some(buffer);
      // The failure must last: a second read gives the same error, not whatever bytes come next.
      auto again = co_await dialer.read_some(buffer);
      // Lets a listener that refused the proposal finish. It would read on, take the "p" of "ping"
      // as a length of 112 and wait for bytes that never come.
      dialer.reset();
      co_return Reads{first, again};
    };
    // listen() yields nothing, so the && gives the reads of dial() alone.
    auto test = [&]() -> Task<Reads> { co_return co_await (listen() && dial()); };
    auto [first, again] = run_task(io, test());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), make_error_code(c.expected));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), make_error_code(c.expected));
  }
}

TEST(Multistream, ListenerRefusesWrongHeaderAndEndlessProposals) {
  boost::asio::io_context io;
  auto run = [&](Bytes wire) {
    auto [dialer, listener] = memory_stream_pair(io.get_executor());
    auto test = [&]() -> Task<IoResult<std::string>> {
      co_await dialer->write(wire);
      // Everything is written and the side closed before the listener starts, so a listener that
      // wants more meets the end of the stream instead of waiting.
      co_await dialer->close_write();
      std::vector<std::string> supported = {"/x"};
      co_return co_await multistream_listen(*listener, supported);
    };
    return run_task(io, test());
  };
  auto wrong_header = run(encode_multistream_message("/multistream/2.0.0"));
  EXPECT_EQ(wrong_header.error(), make_error_code(Errc::kProtocolError));
  Bytes many = encode_multistream_message(kMultistreamProtocol);
  // One proposal more than the limit, each well formed and unsupported, so it is their number that
  // ends the negotiation.
  for (int i = 0; i < kMaxMultistreamProposals + 1; ++i) append(many, encode_multistream_message("/nope"));
  EXPECT_EQ(run(many).error(), make_error_code(Errc::kProtocolError));
  // The low seven bits of each byte count, lowest group first: 1 + 16 * 128 = 2049. No body
  // follows, so the length alone must be enough to refuse it.
  Bytes oversized = {0x81, 0x10};  // length 2049
  EXPECT_EQ(run(oversized).error(), make_error_code(Errc::kFrameTooLarge));
}

TEST(Multistream, DecoderRefusesBadFramesAndWaitsForMore) {
  auto framed = encode_multistream_message("/noise");
  // Every proper prefix of the 8-byte frame, the empty one included, must ask for more rather than
  // be refused.
  for (std::size_t n = 0; n < framed.size(); ++n)
    EXPECT_EQ(decode_multistream_message(BytesView(framed).first(n)).status,
              MultistreamDecode::Status::kIncomplete);
  auto ok = decode_multistream_message(framed);
  EXPECT_EQ(ok.status, MultistreamDecode::Status::kOk);
  EXPECT_EQ(ok.text, "/noise");
  // The length covers the prefix and line feed that the text leaves out, 8 against 6, so a caller
  // can step over the whole frame.
  EXPECT_EQ(ok.length, framed.size());
  // In order: a zero length, with no room for the line feed; a body that does not end in one; a
  // length of 1 + 8 * 128 = 1025, refused before any body; and a zero spelled in two bytes.
  for (Bytes bad : {Bytes{0x00}, Bytes{0x02, 'a', 'b'}, Bytes{0x81, 0x08}, Bytes{0x80, 0x00}})
    EXPECT_EQ(decode_multistream_message(bad).status, MultistreamDecode::Status::kInvalid);
}

}  // namespace
}  // namespace zurera::platform::libp2p
