// Yamux sessions over in-memory connections: streams both ways in every read
// chunk size, flow control under a reader that stops, resets, pings, go-away,
// stream limits and a remote that breaks the rules.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/tests/memory_stream.hpp"
#include "platform/libp2p/tests/pattern.hpp"
#include "platform/libp2p/tests/run_task.hpp"
#include "platform/libp2p/yamux_session.hpp"

namespace zurera::platform::libp2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::memory_stream_pair;
using testing::MemoryStream;
using testing::MemoryStreamOptions;
using testing::pattern;
using testing::run_task;

// Reads until the stream reports an error and returns what came before it. Only eof, the remote's
// FIN, counts as a proper end: a reset or lost connection fails the test here, though the bytes so
// far are still returned.
Task<Bytes> read_to_end(Stream& stream) {
  Bytes all;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      EXPECT_EQ(n.error(), boost::asio::error::eof) << n.error().message();
      co_return all;
    }
    all.insert(all.end(), buffer, buffer + *n);
  }
}

// A client and a server session over one in-memory connection; the server
// keeps the streams it accepts in `accepted`.
struct SessionPair {
  // The client works on one end of the connection and the server on the other. `server_config`
  // reaches the server alone; the client runs on the defaults, so a limit or timer set by a test
  // applies to one side. The callbacks hold `this`, so a pair must stay where it was built.
  SessionPair(boost::asio::io_context& io, MemoryStreamOptions options = {}, YamuxConfig server_config = {}) {
    auto [a, b] = memory_stream_pair(io.get_executor(), options);
    client = YamuxSession::create(io.get_executor(), std::move(a), YamuxSession::Role::kClient);
    server =
        YamuxSession::create(io.get_executor(), std::move(b), YamuxSession::Role::kServer, server_config);
    client->start(nullptr, [this](error_code ec) { client_closed = ec; });
    server->start([this](std::shared_ptr<YamuxStream> s) { accepted.push_back(std::move(s)); },
                  [this](error_code ec) { server_closed = ec; });
  }
  ~SessionPair() {
    client->close();
    server->close();
  }
  // Hands out accepted streams in the order they arrived, waiting if none is left. The stream also
  // stays in `accepted`, so a test that lets its own handle go does not drop the server's end.
  Task<std::shared_ptr<YamuxStream>> next_accepted() {
    while (accepted.size() <= taken) co_await yield();
    co_return accepted[taken++];
  }
  // Goes to the back of the context's queue, so handlers already waiting run before the caller
  // resumes. Loops that poll a flag this way have no bound of their own; the limit in `run_task`
  // ends them.
  static Task<void> yield() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }

  std::shared_ptr<YamuxSession> client;
  std::shared_ptr<YamuxSession> server;
  std::vector<std::shared_ptr<YamuxStream>> accepted;
  // Index of the next stream to hand out; everything in `accepted` before it has been taken.
  std::size_t taken = 0;
  // Empty until the session reports its close, so "still open" differs from a close reported with
  // an empty error code.
  std::optional<error_code> client_closed;
  std::optional<error_code> server_closed;
};

// Five frames are cut into pieces of every size from one byte to the whole wire, so each header
// and the payload get split at every possible place. The items found must not depend on the cuts.
TEST(YamuxFrameReader, SameItemsInEveryChunkSize) {
  Bytes wire;
  auto frame = [&](YamuxHeader h, BytesView payload = {}) {
    std::uint8_t header[kYamuxHeaderSize];
    encode_yamux_header(h, header);
    wire.insert(wire.end(), header, header + kYamuxHeaderSize);
    append(wire, payload);
  };
  Bytes body = pattern(300);
  frame({YamuxType::kWindowUpdate, yamux_flag::kSyn, 1, 0});
  frame({YamuxType::kData, 0, 1, 300}, body);
  // The 7 sits in the length field but is the ping's own value: no payload follows it, and the
  // reader must not wait for seven bytes.
  frame({YamuxType::kPing, yamux_flag::kSyn, 0, 7});
  frame({YamuxType::kData, yamux_flag::kFin, 1, 0});
  frame({YamuxType::kGoAway, 0, 0, 0});
  for (std::size_t chunk = 1; chunk <= wire.size(); ++chunk) {
    YamuxFrameReader reader;
    std::vector<YamuxHeader> headers;
    Bytes payload;
    for (std::size_t pos = 0; pos < wire.size(); pos += chunk) {
      // The last piece is shorter when the size does not divide the wire: 360 bytes in pieces of 7
      // make 51 full ones and a last one of 3.
      BytesView input = BytesView(wire).subspan(pos, std::min(chunk, wire.size() - pos));
      while (true) {
        auto item = reader.next(input);
        ASSERT_TRUE(item) << item.error();
        // An item that is empty, rather than an error, means the reader needs more input before it
        // can tell anything new.
        if (!*item) break;
        if ((*item)->kind == YamuxFrameReader::Item::Kind::kHeader)
          headers.push_back((*item)->header);
        else
          append(payload, (*item)->payload);
      }
      // The next piece is cut from `wire` by position, so bytes left in `input` would be lost; the
      // reader has to keep a partial header itself.
      ASSERT_TRUE(input.empty());
    }
    ASSERT_EQ(headers.size(), 5u) << "chunk " << chunk;
    EXPECT_EQ(headers[1], (YamuxHeader{YamuxType::kData, 0, 1, 300}));
    EXPECT_EQ(headers[2], (YamuxHeader{YamuxType::kPing, yamux_flag::kSyn, 0, 7}));
    // One payload may come as several items, so only the joined bytes are compared.
    EXPECT_EQ(payload, body);
  }
}

TEST(YamuxFrameReader, RefusesUnknownVersionAndType) {
  // The first header carries version 1 where only 0 is known; the second has version 0 but type 4,
  // one past go-away (3), the last type there is.
  for (Bytes bad : {Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Bytes{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}) {
    YamuxFrameReader reader;
    BytesView input(bad);
    EXPECT_FALSE(reader.next(input));
  }
}

TEST(Yamux, RequestAndResponseWithHalfCloseInEveryChunkSize) {
  boost::asio::io_context io;
  Bytes request = pattern(70000, 1);
  Bytes response = pattern(5000, 2);
  // 11, 12 and 13 lie just around the 12-byte frame header, so reads end one byte short of it,
  // exactly on it and one byte into what follows.
  for (std::size_t chunk : {1, 2, 3, 5, 11, 12, 13, 64, 1000, 65536}) {
    SessionPair pair(io, {.max_read = chunk});
    auto client = [&]() -> Task<Bytes> {
      auto stream = pair.client->open_stream().value();
      EXPECT_TRUE(co_await stream->write(request));
      // The server answers only after it has read to the end, so without this FIN both sides would
      // wait for each other until the time limit. Reading must still work after it.
      EXPECT_TRUE(co_await stream->close_write());
      co_return co_await read_to_end(*stream);
    };
    auto server = [&]() -> Task<Bytes> {
      auto stream = co_await pair.next_accepted();
      Bytes got = co_await read_to_end(*stream);
      EXPECT_TRUE(co_await stream->write(response));
      EXPECT_TRUE(co_await stream->close_write());
      co_return got;
    };
    auto both = [&]() -> Task<std::pair<Bytes, Bytes>> {
      // Both sides have to run at once: `&&` starts the two coroutines together and waits for both
      // results, given in the order written.
      auto [c, s] = co_await (client() && server());
      co_return std::pair{c, s};
    };
    auto [client_got, server_got] = run_task(io, both());
    EXPECT_EQ(server_got, request) << "chunk " << chunk;
    EXPECT_EQ(client_got, response) << "chunk " << chunk;
    // With a FIN sent and received the stream is finished, and the session must have let go of it.
    EXPECT_EQ(pair.client->stream_count(), 0u);
  }
}

// Passes everything on and keeps the size of each write to the connection.
class CountingStream final : public Stream {
 public:
  // `writes` is only referred to: the vector must outlive this stream and the session that owns
  // it.
  CountingStream(std::unique_ptr<Stream> inner, std::vector<std::size_t>& writes)
      : inner_(std::move(inner)), writes_(writes) {}
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return inner_->read_some(buffer);
  }
  // One entry for each call, summed over its buffers, so a header and payload gathered into one
  // call count as a single write.
  Task<IoResult<void>> write_buffers(std::span<const boost::asio::const_buffer> buffers) override {
    std::size_t size = 0;
    for (const auto& b : buffers) size += b.size();
    writes_.push_back(size);
    return inner_->write_buffers(buffers);
  }
  Task<IoResult<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::vector<std::size_t>& writes_;
};

// A short message and its FIN go out with the stream's SYN in one write to the
// connection; the write returns at once, so the caller may reuse its buffer
// before the frame is out, and the remote still reads what was written. A long
// message still arrives whole.
TEST(Yamux, ShortWritesJoinTheirStreamsOpeningAndFinInOneWrite) {
  boost::asio::io_context io;
  // 16 KiB is the longest message that still joins the other frames, so the sizes take that limit,
  // one byte more, and one well to either side.
  for (const std::size_t size : {100, 16 * 1024, 16 * 1024 + 1, 200000}) {
    auto [a, b] = memory_stream_pair(io.get_executor());
    std::vector<std::size_t> writes;
    auto client =
        YamuxSession::create(io.get_executor(), std::make_unique<CountingStream>(std::move(a), writes),
                             YamuxSession::Role::kClient);
    auto server = YamuxSession::create(io.get_executor(), std::move(b), YamuxSession::Role::kServer);
    std::vector<std::shared_ptr<YamuxStream>> accepted;
    client->start(nullptr, nullptr);
    server->start([&](std::shared_ptr<YamuxStream> s) { accepted.push_back(std::move(s)); }, nullptr);
    const Bytes message = pattern(size, 3);
    auto send = [&]() -> Task<bool> {
      auto stream = client->open_stream().value();
      Bytes buffer = message;
      const bool written = static_cast<bool>(co_await stream->write(buffer));
      // If the session still pointed into the caller's buffer, the remote would now read zeros and
      // the comparison below would fail.
      std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
      co_return written&& static_cast<bool>(co_await stream->close_write());
    };
    // Sending runs to its end before anything reads on the other side, so even the longest
    // message, 200000 bytes, has to fit into the stream's first window.
    EXPECT_TRUE(run_task(io, send())) << size;
    auto receive = [&]() -> Task<Bytes> {
      while (accepted.empty()) co_await SessionPair::yield();
      co_return co_await read_to_end(*accepted.front());
    };
    EXPECT_EQ(run_task(io, receive()), message) << size;
    if (size <= 16 * 1024) {
      ASSERT_EQ(writes.size(), 1u) << size;
      // One header each for the opening, the data and the FIN: a 100-byte message makes 3 * 12 +
      // 100 = 136 bytes.
      EXPECT_EQ(writes.front(), 3 * kYamuxHeaderSize + size);
    } else {
      EXPECT_GT(writes.size(), 1u) << size;
    }
    client->close();
    server->close();
    // Runs what closing left on the context while `writes` and `accepted`, which the stream and
    // the accept callback refer to, still exist. The restart readies the shared context for the
    // next size.
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
  }
}

// A listener acknowledges a stream with its first answer: when the dialer's
// header, proposal and request came together, the acknowledgement, our
// multistream header and the answer leave in one write.
TEST(Yamux, AListenersAcknowledgementAndAnswerLeaveInOneWrite) {
  boost::asio::io_context io;
  auto [a, b] = memory_stream_pair(io.get_executor());
  std::vector<std::size_t> writes;
  auto client = YamuxSession::create(io.get_executor(), std::move(a), YamuxSession::Role::kClient);
  auto server = YamuxSession::create(
      io.get_executor(), std::make_unique<CountingStream>(std::move(b), writes), YamuxSession::Role::kServer);
  std::vector<std::shared_ptr<YamuxStream>> accepted;
  client->start(nullptr, nullptr);
  server->start([&](std::shared_ptr<YamuxStream> s) { accepted.push_back(std::move(s)); }, nullptr);
  const std::string protocol = "/p/1";
  // Proposes the protocol along with the first write instead of waiting for an answer: `ask` below
  // finishes before the listener has begun to negotiate, and the answer is read only in `reply`.
  auto lazy = std::make_shared<LazySelectStream>(client->open_stream().value(), protocol);
  auto ask = [&]() -> Task<bool> {
    const Bytes request = pattern(100, 5);
    co_return static_cast<bool>(co_await lazy->write(request)) &&
        static_cast<bool>(co_await lazy->close_write());
  };
  ASSERT_TRUE(run_task(io, ask()));
  auto listen = [&]() -> Task<Bytes> {
    while (accepted.empty()) co_await SessionPair::yield();
    const std::vector<std::string> supported{protocol};
    auto chosen = co_await multistream_listen(*accepted.front(), supported);
    EXPECT_TRUE(chosen && *chosen == protocol);
    // The negotiation must take its own messages and nothing more, so that exactly the 100 request
    // bytes are left to read.
    co_return co_await read_to_end(*accepted.front());
  };
  EXPECT_EQ(run_task(io, listen()), pattern(100, 5));
  // Gives what the listener has queued time to reach the connection before the writes are counted.
  io.run_for(std::chrono::milliseconds(10));
  io.restart();
  const std::size_t header = encode_multistream_message(kMultistreamProtocol).size();
  const std::size_t answer = encode_multistream_message(protocol).size();
  ASSERT_EQ(writes.size(), 1u);
  // An exact size, so nothing besides these three frames, such as a separate window update, may
  // have gone out.
  EXPECT_EQ(writes.front(), 3 * kYamuxHeaderSize + header + answer);
  // The dialer reads the answer before what follows it.
  auto reply = [&]() -> Task<Bytes> {
    const Bytes text = pattern(10, 7);
    EXPECT_TRUE(co_await accepted.front()->write(text));
    EXPECT_TRUE(co_await accepted.front()->close_write());
    // The lazy stream has to swallow the listener's header and answer itself; only the ten bytes
    // of text may come through.
    co_return co_await read_to_end(*lazy);
  };
  EXPECT_EQ(run_task(io, reply()), pattern(10, 7));
  client->close();
  server->close();
  io.run_for(std::chrono::milliseconds(10));
}

TEST(Yamux, WindowExhaustionBlocksTheWriterUntilTheReaderCatchesUp) {
  boost::asio::io_context io;
  SessionPair pair(io);
  // More than three full windows: the writer cannot finish on the credit it starts with, nor on a
  // single refill.
  Bytes data = pattern(3 * kYamuxInitialWindow + 1234, 3);
  bool write_done = false;
  auto stream = pair.client->open_stream().value();
  // The write runs on its own, as awaiting it inside the test would hang: it ends only once the
  // reader, which the test starts later, has made room.
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await stream->write(data));
        write_done = true;
      },
      boost::asio::detached);
  auto test = [&]() -> Task<bool> {
    auto server_stream = co_await pair.next_accepted();
    // Let the writer run until the window is used up; the reader does not read.
    for (int i = 0; i < 200; ++i) co_await SessionPair::yield();
    EXPECT_FALSE(write_done);
    // Both ends agree on the count: the writer has spent the whole window and the reader has
    // granted nothing for bytes it has not consumed.
    EXPECT_EQ(stream->send_credit(), 0u);
    EXPECT_EQ(server_stream->receive_credit(), 0u);
    Bytes got(data.size());
    // Reading grants new credit, which lets the writer go on. The stream is not closed, so the
    // read asks for an exact length rather than for the end.
    auto read = co_await read_exact(*server_stream, got);
    EXPECT_TRUE(read);
    // The last bytes can be read before the writer's coroutine has resumed, so it gets a few more
    // turns.
    for (int i = 0; i < 20 && !write_done; ++i) co_await SessionPair::yield();
    EXPECT_TRUE(write_done);
    co_return got == data;
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Yamux, ManyStreamsInterleave) {
  boost::asio::io_context io;
  SessionPair pair(io, {.max_read = 1000});
  constexpr int kStreams = 20;
  // Ends only when the server's FIN has come back, so a finished call also means that the server
  // has read the whole stream.
  auto one = [&](int i) -> Task<void> {
    auto stream = pair.client->open_stream().value();
    EXPECT_TRUE(co_await stream->write(pattern(100000, static_cast<std::uint8_t>(i))));
    co_await stream->close_write();
    co_await read_to_end(*stream);
  };
  auto serve = [&]() -> Task<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto stream = co_await pair.next_accepted();
      // Each stream is read by its own coroutine; one after the other would not mix them. The
      // lambda itself goes to `co_spawn`, which keeps it, and with it the captured stream, alive
      // as long as the coroutine runs.
      boost::asio::co_spawn(
          io,
          [stream]() -> Task<void> {
            Bytes got = co_await read_to_end(*stream);
            // Stream ids 1, 3, 5 ... carry the patterns 0, 1, 2 ...
            EXPECT_EQ(got, pattern(100000, static_cast<std::uint8_t>(stream->id() / 2)));
            co_await stream->close_write();
          },
          boost::asio::detached);
    }
  };
  auto test = [&]() -> Task<bool> {
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
    std::vector<std::shared_ptr<bool>> done;
    for (int i = 0; i < kStreams; ++i) {
      auto flag = std::make_shared<bool>(false);
      done.push_back(flag);
      // The id check in `serve` relies on order: the coroutines start as spawned and each opens
      // its stream before it first waits, so number i gets id 2 * i + 1. Number 7 gets id 15, and
      // 15 / 2 is 7 again.
      boost::asio::co_spawn(
          io,
          [&, i, flag]() -> Task<void> {
            co_await one(i);
            *flag = true;
          },
          boost::asio::detached);
    }
    // Nothing waits for the server's detached coroutines. It isn't needed: they check the pattern
    // before they send the FIN that lets a client finish.
    for (auto& flag : done)
      while (!*flag) co_await SessionPair::yield();
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Yamux, ResetReachesTheOtherSideAndDroppedStreamsReset) {
  boost::asio::io_context io;
  SessionPair pair(io);
  auto test = [&]() -> Task<bool> {
    auto stream = pair.client->open_stream().value();
    co_await stream->write(as_bytes("x"));
    auto remote = co_await pair.next_accepted();
    // This resets the stream itself while the handle stays; further down `dropped.reset()` only
    // empties a shared pointer, and the reset must come from the stream losing its last owner.
    stream->reset();
    std::uint8_t buffer[8];
    auto first = co_await remote->read_some(buffer);  // the byte sent before the reset may come first
    if (first) first = co_await remote->read_some(buffer);
    EXPECT_EQ(first.error(), make_error_code(Errc::kStreamReset));
    // The side that reset the stream gets the same error for its own later writes.
    auto write = co_await stream->write(as_bytes("y"));
    EXPECT_EQ(write.error(), make_error_code(Errc::kStreamReset));

    auto dropped = pair.client->open_stream().value();
    co_await dropped->write(as_bytes("z"));
    dropped.reset();  // the owner lets go without closing
    auto orphan = co_await pair.next_accepted();
    Bytes got;
    // The "z" may or may not arrive before the reset, so data is passed over until the error
    // comes; a clean eof would fail the test.
    for (;;) {
      auto n = co_await orphan->read_some(buffer);
      if (!n) {
        EXPECT_EQ(n.error(), make_error_code(Errc::kStreamReset));
        break;
      }
    }
    // The first stream no longer counts either, although its handle is still held here.
    co_return pair.client->stream_count() == 0;
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Yamux, PingIsAnswered) {
  boost::asio::io_context io;
  SessionPair pair(io);
  auto test = [&]() -> Task<bool> {
    // Each side pings once, on a session that has never had a stream.
    auto rtt = co_await pair.client->ping();
    auto back = co_await pair.server->ping();
    co_return rtt.has_value() && back.has_value();
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Yamux, GoAwayRefusesNewStreamsAndClosesTheSession) {
  boost::asio::io_context io;
  SessionPair pair(io);
  auto test = [&]() -> Task<bool> {
    auto stream = pair.client->open_stream().value();
    // Makes sure the server knows the stream before it closes. Opening alone announces it, without
    // a write.
    auto remote = co_await pair.next_accepted();
    pair.server->close();
    // Checked before the test waits for anything: the closing side refuses at once, not only when
    // the close has gone through.
    EXPECT_EQ(pair.server->open_stream().error(), make_error_code(Errc::kGoAway));
    while (!pair.client_closed || !pair.server_closed) co_await SessionPair::yield();
    std::uint8_t buffer[4];
    auto read = co_await stream->read_some(buffer);
    // A stream cut off by the session's end must not look like one that the remote finished, so
    // the error is not eof.
    EXPECT_EQ(read.error(), make_error_code(Errc::kConnectionClosed));
    co_return pair.client->is_closed() && !pair.client->open_stream();
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Yamux, StreamsBeyondTheLimitAreReset) {
  boost::asio::io_context io;
  SessionPair pair(io, {}, YamuxConfig{.max_streams = 2});
  auto test = [&]() -> Task<bool> {
    std::vector<std::shared_ptr<YamuxStream>> streams;
    // All three open on the client, since the limit belongs to the server and the client learns of
    // it only through the reset.
    for (int i = 0; i < 3; ++i) streams.push_back(pair.client->open_stream().value());
    std::uint8_t buffer[4];
    auto refused = co_await streams[2]->read_some(buffer);
    EXPECT_EQ(refused.error(), make_error_code(Errc::kStreamReset));
    // The refused stream must never reach the accept callback.
    co_return pair.accepted.size() == 2;
  };
  EXPECT_TRUE(run_task(io, test()));
}

// A raw peer on the other end of the connection, writing frames by hand.
struct RawPeer {
  explicit RawPeer(boost::asio::io_context& io) {
    auto [a, b] = memory_stream_pair(io.get_executor());
    raw = std::move(a);
    session = YamuxSession::create(io.get_executor(), std::move(b), YamuxSession::Role::kServer);
    session->start([this](std::shared_ptr<YamuxStream> s) { accepted.push_back(std::move(s)); },
                   [this](error_code ec) { closed = ec; });
  }
  // Writes the header exactly as given, with no check against the payload's size or the protocol,
  // which is what lets a test break the rules. `payload` is a view: its bytes must live until the
  // returned task has been awaited.
  Task<void> send(YamuxHeader header, BytesView payload = BytesView()) {
    Bytes wire(kYamuxHeaderSize);
    encode_yamux_header(header, wire.data());
    append(wire, payload);
    co_await raw->write(wire);
  }
  std::unique_ptr<MemoryStream> raw;
  std::shared_ptr<YamuxSession> session;
  std::vector<std::shared_ptr<YamuxStream>> accepted;
  std::optional<error_code> closed;
};

TEST(Yamux, ProtocolViolationsEndTheSession) {
  boost::asio::io_context io;
  struct Case {
    const char* what;
    YamuxHeader header;
    std::size_t payload;
  };
  // Each case breaks one rule: one byte more than the first window; an even id from the client's
  // side, whose ids are odd; data on id 0, which stands for the session itself; and a ping on a
  // stream, though pings belong to id 0.
  for (auto c : {Case{"data beyond the window",
                      {YamuxType::kData, yamux_flag::kSyn, 1, kYamuxInitialWindow + 1},
                      kYamuxInitialWindow + 1},
                 Case{"stream id of the wrong parity", {YamuxType::kWindowUpdate, yamux_flag::kSyn, 2, 0}, 0},
                 Case{"data on stream 0", {YamuxType::kData, 0, 0, 1}, 1},
                 Case{"ping on a stream", {YamuxType::kPing, yamux_flag::kSyn, 1, 1}, 0}}) {
    // The violation ends the session, so each case needs a new one.
    RawPeer peer(io);
    auto test = [&]() -> Task<bool> {
      co_await peer.send(c.header, pattern(c.payload));
      while (!peer.closed) co_await SessionPair::yield();
      co_return *peer.closed == make_error_code(Errc::kProtocolError);
    };
    EXPECT_TRUE(run_task(io, test())) << c.what;
  }
}

TEST(Yamux, FinOnADataFrameCountsAfterItsPayload) {
  boost::asio::io_context io;
  RawPeer peer(io);
  peer.raw->set_max_read(SIZE_MAX);
  auto test = [&]() -> Task<Bytes> {
    Bytes body = pattern(1000);
    Bytes wire(kYamuxHeaderSize);
    // One frame opens the stream, announces 1000 bytes and closes it. The session thus knows of
    // the FIN while the payload is still to come.
    encode_yamux_header({YamuxType::kData, yamux_flag::kSyn | yamux_flag::kFin, 1, 1000}, wire.data());
    // The header and half the payload, then a pause, then the rest.
    co_await peer.raw->write(wire);
    co_await peer.raw->write(BytesView(body).first(500));
    while (peer.accepted.empty()) co_await SessionPair::yield();
    // The reader below drains the first 500 bytes and has to wait for the rest. Were the FIN
    // counted with its header, it would see the end there and return too little.
    boost::asio::co_spawn(
        io,
        [&, body]() -> Task<void> {
          for (int i = 0; i < 10; ++i) co_await SessionPair::yield();
          co_await peer.raw->write(BytesView(body).subspan(500));
        },
        boost::asio::detached);
    co_return co_await read_to_end(*peer.accepted[0]);
  };
  EXPECT_EQ(run_task(io, test()), pattern(1000));
}

TEST(Yamux, ConnectionLossFailsPendingReads) {
  boost::asio::io_context io;
  RawPeer peer(io);
  auto test = [&]() -> Task<bool> {
    const YamuxHeader open_stream{YamuxType::kWindowUpdate, yamux_flag::kSyn, 1, 0};
    co_await peer.send(open_stream);
    while (peer.accepted.empty()) co_await SessionPair::yield();
    // Destroys the other end of the connection with neither a FIN nor a go-away, so the read must
    // tell a lost connection and not an ordinary end.
    peer.raw.reset();
    std::uint8_t buffer[4];
    auto read = co_await peer.accepted[0]->read_some(buffer);
    co_return read.error() == make_error_code(Errc::kConnectionClosed);
  };
  EXPECT_TRUE(run_task(io, test()));
}

}  // namespace
}  // namespace zurera::platform::libp2p

namespace zurera::platform::libp2p {
namespace {

// Short enough for a test: a remote that never answers is noticed after about 60 ms, 30 until the
// ping and 30 waiting for its answer.
YamuxConfig fast_keep_alive() {
  YamuxConfig config;
  config.keep_alive_interval = std::chrono::milliseconds(30);
  config.keep_alive_timeout = std::chrono::milliseconds(30);
  return config;
}

// A remote that has gone silent (nothing answers on the other end of the
// connection) is noticed after one unanswered keep-alive ping; a remote that
// answers keeps the session open however quiet it is.
TEST(YamuxKeepAlive, SilentRemoteEndsTheSessionAndALiveOneDoesNot) {
  boost::asio::io_context io;
  // `silent` is neither read nor written but has to stay alive: were it destroyed, the session
  // would see a lost connection instead of a timeout.
  auto [silent, local] = memory_stream_pair(io.get_executor());
  auto session = YamuxSession::create(io.get_executor(), std::move(local), YamuxSession::Role::kClient,
                                      fast_keep_alive());
  std::optional<error_code> closed;
  session->start(nullptr, [&](error_code ec) { closed = ec; });

  // Only the server's end has the fast timers here; the client keeps it alive by answering its
  // pings.
  SessionPair live(io, {}, fast_keep_alive());
  auto test = [&]() -> Task<bool> {
    auto started = std::chrono::steady_clock::now();
    // A limit of its own, so that a session that never closes fails the check below rather than
    // running into the one in `run_task`.
    while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
      co_await SessionPair::yield();
    EXPECT_EQ(closed, make_error_code(Errc::kTimeout));
    // Meanwhile the live pair went through many keep-alive rounds.
    EXPECT_FALSE(live.client_closed);
    EXPECT_FALSE(live.server_closed);
    auto stream = live.client->open_stream();
    co_return stream.has_value();
  };
  EXPECT_TRUE(run_task(io, test()));
  (void)silent;
}

TEST(YamuxKeepAlive, IdleLimitClosesASessionWithoutStreamsOnly) {
  boost::asio::io_context io;
  YamuxConfig idle = fast_keep_alive();
  idle.idle_timeout = std::chrono::milliseconds(100);
  // Both pairs have the idle limit on their server only and differ just in the open stream, so the
  // first one's close shows that the limit had time to act on the second.
  SessionPair unused(io, {}, idle);
  SessionPair used(io, {}, idle);
  auto test = [&]() -> Task<bool> {
    // Both handles must be held to the end. Dropping one would reset the stream and leave the
    // session without any, open to the idle limit; no data is sent, so the open stream alone has
    // to keep it.
    auto stream = used.client->open_stream().value();
    auto accepted = co_await used.next_accepted();
    while (!unused.server_closed) co_await SessionPair::yield();
    co_return !used.server_closed && !used.client_closed;
  };
  EXPECT_TRUE(run_task(io, test()));
}

}  // namespace
}  // namespace zurera::platform::libp2p
