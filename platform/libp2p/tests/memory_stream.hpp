#pragma once
// Two connected in-memory streams for protocol tests. Each direction is a
// bounded byte queue: a writer waits while it is full (back-pressure), and a
// reader gets at most `max_read` bytes per read_some (the chunk-size loop).
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p::testing {

class MemoryStream;

struct MemoryStreamOptions {
  std::size_t max_read = SIZE_MAX;
  std::size_t capacity = 1 << 20;
};

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memory_stream_pair(
    const boost::asio::any_io_executor& executor, MemoryStreamOptions options = {});

class MemoryStream : public Stream {
 public:
  struct Pipe;
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, std::size_t max_read)
      : in_(std::move(in)), out_(std::move(out)), max_read_(max_read) {}
  ~MemoryStream() override;

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<IoResult<void>> write_buffers(std::span<const boost::asio::const_buffer> buffers) override;
  Task<IoResult<void>> close_write() override;
  void reset() override;

  void set_max_read(std::size_t max_read) { max_read_ = max_read; }
  // Bytes written so far in this direction (to check what went on the wire).
  std::size_t bytes_written() const;

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  std::size_t max_read_;
};

}  // namespace zurera::platform::libp2p::testing
