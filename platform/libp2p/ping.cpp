/*
 * Echoes ping payloads for other peers and times pings of its own. serve_ping starts one answer
 * coroutine per incoming stream, which echoes until a read or write fails; ping_peer opens a
 * stream, sends one random payload and compares what comes back. On both sides a deadline resets
 * the stream, which ends an exchange that is stuck waiting.
 */
#include "platform/libp2p/ping.hpp"

#include <algorithm>

#include "platform/crypto/random.hpp"
#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::libp2p {

namespace {

Task<void> answer(std::shared_ptr<Node> node, std::shared_ptr<YamuxStream> stream) {
  std::uint8_t payload[kPingPayloadSize];
  // The deadline is made anew in each turn of the loop, so the time limit applies to one payload
  // and not to the life of the stream.
  for (;;) {
    // An idle stream is not kept for ever.
    detail::Deadline deadline(node->executor(), node->config().ping_timeout, [stream] { stream->reset(); });
    auto read = co_await read_exact(*stream, payload);
    if (!read) break;
    auto written = co_await stream->write(BytesView(payload, kPingPayloadSize));
    if (!written) break;
  }
  co_await stream->close_write();
}

}  // namespace

void serve_ping(Node& node) {
  node.set_stream_handler(std::string(kPingProtocolId), [&node](ProtocolStream stream) {
    runtime::spawn(node.executor(), "ping answer", answer(node.shared_from_this(), std::move(stream.stream)));
  });
}

Task<IoResult<std::chrono::steady_clock::duration>> ping_peer(Node& node, PeerId peer,
                                                              std::chrono::steady_clock::duration timeout) {
  auto keep = node.shared_from_this();
  // The clock starts before the stream is opened, so the result covers the opening as well as the
  // echo.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> protocols(1, std::string(kPingProtocolId));
  // The deadline starts before there is a stream, so its callback looks in this shared slot. If it
  // fires during the opening, it finds the slot empty and resets nothing, which is why expiry is
  // checked again once the stream is open.
  auto current = std::make_shared<std::shared_ptr<YamuxStream>>();
  detail::Deadline deadline(node.executor(), timeout, [current] {
    if (*current) (*current)->reset();
  });
  auto opened = co_await node.open_stream(peer, std::move(protocols));
  if (!opened) co_return io_fail(deadline.expired() ? make_error_code(Errc::kTimeout) : opened.error());
  if (deadline.expired()) {
    opened->stream->reset();  // opened after the time ran out: nobody will use it
    co_return io_fail(Errc::kTimeout);
  }
  *current = opened->stream;
  Bytes sent = crypto::random_bytes(kPingPayloadSize);
  std::uint8_t back[kPingPayloadSize];
  auto read = co_await opened->stream->write(sent);
  if (read) read = co_await read_exact(*opened->stream, back);
  opened->stream->reset();
  // Checked ahead of the read's own error, because a stream reset by the deadline would otherwise
  // be reported as a stream failure and not as a time-out.
  if (deadline.expired()) co_return io_fail(Errc::kTimeout);
  if (!read) co_return io_fail(read.error());
  if (!std::equal(sent.begin(), sent.end(), back)) co_return io_fail(Errc::kInvalidData);
  co_return std::chrono::steady_clock::now() - start;
}

}  // namespace zurera::platform::libp2p
