// Feeds arbitrary bytes to the reader of the vault connection's frames over a
// real socket pair, frame after frame until the reader stops. Each outcome must
// be the one the bytes name: a length past the limit is refused before its body,
// a short stream is an early end, a whole body is what the message reader makes
// of it. Every frame taken writes and reads back as the same message.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "peer/fuzz/fuzz_check.hpp"
#include "platform/asio/use_tuple.hpp"
#include "sidecar/ipc_frame.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zurera::IpcSocket;
using zurera::Result;
using zurera::StreamMessage;

// What the reader must make of the frames in `bytes`, in order, up to the first refusal.
std::vector<Result<StreamMessage>> expected_frames(std::string_view bytes) {
  std::vector<Result<StreamMessage>> frames;
  for (;;) {
    if (bytes.size() < 4) {
      frames.push_back(zurera::fail(std::string(zurera::kIpcEarlyEofText)));
      return frames;
    }
    const auto byte = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
    };
    const std::uint32_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (length > zurera::kIpcFrameLimit) {
      frames.push_back(zurera::fail(std::string(zurera::kIpcFrameTooLargeText)));
      return frames;
    }
    if (bytes.size() - 4 < length) {
      frames.push_back(zurera::fail(std::string(zurera::kIpcEarlyEofText)));
      return frames;
    }
    frames.push_back(zurera::deserialize_stream_message(bytes.substr(4, length)));
    if (!frames.back()) return frames;
    bytes.remove_prefix(4 + length);
  }
}

asio::awaitable<void> write_then_close(IpcSocket& socket, std::string_view bytes) {
  (void)co_await asio::async_write(socket, asio::buffer(bytes), zurera::kUseTuple);
  socket.close();
}

asio::awaitable<void> read_until_refused(IpcSocket& socket, std::vector<Result<StreamMessage>>& frames) {
  for (;;) {
    frames.push_back(co_await zurera::read_ipc_frame(socket));
    if (!frames.back()) break;
  }
  // What the writer still has to send finds a closed end rather than a full one.
  socket.close();
}

asio::awaitable<void> write_one(IpcSocket& socket, const StreamMessage& message, Result<void>& written) {
  written = co_await zurera::write_ipc_frame(socket, message);
  socket.close();
}

asio::awaitable<void> read_one(IpcSocket& socket, Result<StreamMessage>& read) {
  read = co_await zurera::read_ipc_frame(socket);
}

asio::awaitable<void> read_all(std::string_view bytes, std::vector<Result<StreamMessage>>& frames) {
  auto executor = co_await asio::this_coro::executor;
  IpcSocket writer(executor), reader(executor);
  asio::local::connect_pair(writer, reader);
  auto writing = write_then_close(writer, bytes);
  auto reading = read_until_refused(reader, frames);
  co_await (std::move(writing) && std::move(reading));
}

asio::awaitable<void> round_trip(const StreamMessage& message, Result<void>& written,
                                 Result<StreamMessage>& read) {
  auto executor = co_await asio::this_coro::executor;
  IpcSocket writer(executor), reader(executor);
  asio::local::connect_pair(writer, reader);
  auto writing = write_one(writer, message, written);
  auto reading = read_one(reader, read);
  co_await (std::move(writing) && std::move(reading));
}

template <typename Task>
void run(Task task) {
  asio::io_context context;
  asio::co_spawn(context, std::move(task), asio::detached);
  context.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<Result<StreamMessage>> frames;
  run(read_all(bytes, frames));

  const std::vector<Result<StreamMessage>> expected = expected_frames(bytes);
  check(frames.size() == expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    check(frames[i].has_value() == expected[i].has_value());
    if (!frames[i]) {
      check(frames[i].error() == expected[i].error());
      continue;
    }
    const std::string text = zurera::stream_message_to_json(*frames[i]);
    check(text == zurera::stream_message_to_json(*expected[i]));
    Result<void> written = zurera::fail("not written");
    Result<StreamMessage> again = zurera::fail("not read");
    run(round_trip(*frames[i], written, again));
    check(written.has_value());
    check(again.has_value() && zurera::stream_message_to_json(*again) == text);
  }
  return 0;
}
