// The Yamux frame reader in any split, and a whole session fed whatever the
// remote sends: it must end cleanly, never trust a length or a stream id.
#include <cstddef>
#include <cstdint>

#include "platform/libp2p/fuzz/fuzz_driver.hpp"
#include "platform/libp2p/tests/memory_stream.hpp"
#include "platform/libp2p/yamux_session.hpp"

using namespace zurera::platform::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = std::size_t{data[0]} + 1;
  BytesView input(data + 1, size - 1);

  YamuxFrameReader reader;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    BytesView piece = input.subspan(at, std::min(chunk, input.size() - at));
    bool broken = false;
    while (!broken) {
      auto item = reader.next(piece);
      if (!item)
        broken = true;
      else if (!*item)
        break;
    }
    if (broken) break;
  }

  boost::asio::io_context io;
  auto [remote, local] = testing::memory_stream_pair(io.get_executor(), {.max_read = chunk});
  auto session = YamuxSession::create(io.get_executor(), std::move(local), YamuxSession::Role::kClient,
                                      YamuxConfig{.max_streams = 8});
  std::vector<std::shared_ptr<YamuxStream>> accepted;
  session->start([&](std::shared_ptr<YamuxStream> s) { accepted.push_back(std::move(s)); }, nullptr);
  auto feed = [&]() -> Task<void> {
    co_await remote->write(input);
    co_await remote->close_write();
  };
  fuzz::run(io, feed());
  accepted.clear();
  session.reset();
  return 0;
}
