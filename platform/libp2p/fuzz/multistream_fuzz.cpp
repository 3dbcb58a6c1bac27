// multistream-select as a listener sees it: whatever the dialer sends, the
// negotiation ends (agreed, refused or failed) without reading past a message.
#include <cstddef>
#include <cstdint>

#include "platform/libp2p/fuzz/fuzz_driver.hpp"
#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/tests/memory_stream.hpp"

using namespace zurera::platform::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesView input(data, size);
  decode_multistream_message(input);
  if (size == 0) return 0;
  boost::asio::io_context io;
  // The first byte picks the read size, so messages arrive split in every way.
  auto [dialer, listener] =
      testing::memory_stream_pair(io.get_executor(), {.max_read = std::size_t{data[0]} + 1});
  auto negotiate = [&]() -> Task<void> {
    co_await dialer->write(input.subspan(1));
    co_await dialer->close_write();
    std::vector<std::string> supported = {"/noise", "/yamux/1.0.0"};
    auto chosen = co_await multistream_listen(*listener, supported);
    (void)chosen;
  };
  fuzz::run(io, negotiate());
  return 0;
}
