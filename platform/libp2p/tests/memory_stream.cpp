/*
 * Connects two in-memory streams through a pair of shared byte queues, one for each direction,
 * crossed so that one stream's output is the other's input. Writers append until the capacity is
 * reached and then wait on the writable notifier; readers take bytes from the front and wait on
 * readable. The closed and reset flags live in the queues, so either end can see what the other
 * did. Whoever changes a queue must notify its waiters, or a suspended coroutine would not look
 * again.
 */
#include "platform/libp2p/tests/memory_stream.hpp"

#include <boost/asio/error.hpp>
#include <cstring>

#include "platform/libp2p/detail/notifier.hpp"

namespace zurera::platform::libp2p::testing {

struct MemoryStream::Pipe {
  explicit Pipe(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : capacity(capacity), readable(executor), writable(executor) {}
  Bytes data;
  // Bytes before offset have been read already; they are dropped in one go when the queue runs
  // empty, which avoids shifting the data on each read.
  std::size_t offset = 0;
  std::size_t capacity;
  // Grows with writes and is not reduced by reads.
  std::size_t total = 0;
  bool closed = false;  // the writer closed its side
  bool reset = false;
  detail::Notifier readable;
  detail::Notifier writable;

  std::size_t buffered() const { return data.size() - offset; }
};

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memory_stream_pair(
    const boost::asio::any_io_executor& executor, MemoryStreamOptions options) {
  auto a_to_b = std::make_shared<MemoryStream::Pipe>(executor, options.capacity);
  auto b_to_a = std::make_shared<MemoryStream::Pipe>(executor, options.capacity);
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b, options.max_read),
          std::make_unique<MemoryStream>(a_to_b, b_to_a, options.max_read)};
}

// Dropping a stream is like closing a socket: the other side reads what is
// left and then the end of the stream; its writes fail.
MemoryStream::~MemoryStream() {
  out_->closed = true;
  out_->readable.notify_all();
  // Our input is the peer's output, so this flag is what makes the peer's writes fail.
  in_->reset = true;
  in_->writable.notify_all();
}

Task<IoResult<std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> buffer) {
  // The local copy keeps the queue alive while the coroutine is suspended.
  auto in = in_;
  while (in->buffered() == 0 && !in->closed && !in->reset) co_await in->readable.wait();
  // Reset wins over buffered bytes, which are lost; a plain close is reported as eof only after
  // they have been read.
  if (in->reset) co_return io_fail(boost::asio::error::connection_reset);
  if (in->buffered() == 0) co_return io_fail(boost::asio::error::eof);
  std::size_t n = std::min({buffer.size(), in->buffered(), max_read_});
  std::memcpy(buffer.data(), in->data.data() + in->offset, n);
  in->offset += n;
  if (in->offset == in->data.size()) {
    in->data.clear();
    in->offset = 0;
  }
  in->writable.notify_all();
  co_return n;
}

Task<IoResult<void>> MemoryStream::write_buffers(std::span<const boost::asio::const_buffer> buffers) {
  auto out = out_;
  for (const auto& b : buffers) {
    auto bytes = BytesView(static_cast<const std::uint8_t*>(b.data()), b.size());
    // Writes in pieces as room appears: with capacity 4 and no bytes queued, 10 bytes go in as 4,
    // 4 and 2, waiting for the reader in between.
    while (!bytes.empty()) {
      while (out->buffered() >= out->capacity && !out->reset) co_await out->writable.wait();
      if (out->reset) co_return io_fail(boost::asio::error::connection_reset);
      if (out->closed) co_return io_fail(Errc::kWriteClosed);
      // The wait above ended with room in the queue, so n is at least 1 and the loop advances.
      std::size_t n = std::min(bytes.size(), out->capacity - out->buffered());
      out->data.insert(out->data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      out->total += n;
      bytes = bytes.subspan(n);
      out->readable.notify_all();
    }
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> MemoryStream::close_write() {
  out_->closed = true;
  out_->readable.notify_all();
  co_return IoResult<void>{};
}

// Hits both directions and wakes readers and writers alike, so no coroutine stays suspended on
// either end.
void MemoryStream::reset() {
  for (auto* pipe : {in_.get(), out_.get()}) {
    pipe->reset = true;
    pipe->readable.notify_all();
    pipe->writable.notify_all();
  }
}

std::size_t MemoryStream::bytes_written() const {
  return out_->total;
}

}  // namespace zurera::platform::libp2p::testing
