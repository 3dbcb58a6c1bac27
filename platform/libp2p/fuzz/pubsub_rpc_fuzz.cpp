// The reader of gossipsub RPC streams: frames in any split (oversized ones
// read past), each frame decoded as an RPC and every message in it checked
// for its signature and named by its id.
#include <cstddef>
#include <cstdint>

#include "platform/libp2p/frame_reader.hpp"
#include "platform/libp2p/fuzz/fuzz_driver.hpp"
#include "platform/libp2p/pubsub_message.hpp"
#include "platform/libp2p/tests/memory_stream.hpp"

using namespace zurera::platform::libp2p;

namespace {

void check(BytesView frame) {
  auto rpc = decode_rpc(frame);
  if (!rpc) return;
  for (const auto& message : rpc->publish())
    if (auto verified = verify_pubsub_message(message))
      (void)pubsub_message_id(verified->source, verified->sequence_number);
  (void)frame_rpc(*rpc);
}

Task<void> read_all(Stream& writer, Stream& reader, BytesView input) {
  co_await writer.write(input);
  co_await writer.close_write();
  FrameReader frames(reader, 4096, 4096 * 16);
  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) break;
    if (*frame) check(**frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  BytesView input(data + 1, size - 1);
  check(input);
  boost::asio::io_context io;
  // The first byte picks the read size; a small limit makes skipping frames common.
  auto [writer, reader] =
      testing::memory_stream_pair(io.get_executor(), {.max_read = std::size_t{data[0]} + 1});
  fuzz::run(io, read_all(*writer, *reader, input));
  return 0;
}
