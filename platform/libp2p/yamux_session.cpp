/*
 * Carries many flow-controlled streams over one connection. The reader loop parses incoming bytes
 * and passes them to handle, which updates the streams and wakes their waiting coroutines;
 * outgoing frames all pass through enqueue into one queue, which the writer loop drains in order.
 * Sessions and streams change each other's state without locks, so everything must run on the
 * session's executor. Streams own their session, while the session refers to them weakly, so a
 * stream lives only as long as someone uses it. Queued frames leave only after start, and
 * terminate is the single point where a session ends.
 */
#include "platform/libp2p/yamux_session.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <utility>

#include "platform/runtime/spawn.hpp"

namespace zurera::platform::libp2p {
namespace {

// Bytes read from the connection at once, and the most the writer hands to
// the connection in one write.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kWriteBatchBytes = 512 * 1024;
constexpr std::size_t kWriteBatchFrames = 128;
constexpr std::uint32_t kLastStreamId = 0xffffffffu - 1;
// A write of at most this much goes out as a copy, so that the writer's
// next frames (a FIN, another stream's answer) join it in one write to the
// connection instead of each waiting for the last; copies queued at once
// stay under kCopiedBytes.
constexpr std::size_t kCopyWrite = 16 * 1024;
constexpr std::size_t kCopiedBytes = 1024 * 1024;

}  // namespace

std::shared_ptr<YamuxSession> YamuxSession::create(boost::asio::any_io_executor executor,
                                                   std::unique_ptr<Stream> connection, Role role,
                                                   YamuxConfig config) {
  // The constructor is private, so make_shared cannot be used; shared ownership is needed because
  // the loops and streams call shared_from_this.
  return std::shared_ptr<YamuxSession>(
      new YamuxSession(std::move(executor), std::move(connection), role, config));
}

YamuxSession::YamuxSession(boost::asio::any_io_executor executor, std::unique_ptr<Stream> connection,
                           Role role, YamuxConfig config)
    : executor_(std::move(executor)),
      connection_(std::move(connection)),
      role_(role),
      config_(config),
      next_id_(role == Role::kClient ? 1 : 2),
      queue_ready_(executor_),
      written_ready_(executor_),
      pong_ready_(executor_),
      linger_(executor_),
      keep_alive_(executor_) {
  // extra_window subtracts the initial window from this unsigned value, so anything smaller would
  // wrap to a huge credit.
  config_.receive_window = std::max(config_.receive_window, kYamuxInitialWindow);
}

YamuxSession::~YamuxSession() = default;

void YamuxSession::start(StreamHandler on_stream, ClosedHandler on_closed) {
  // The handlers are in place before the loops are spawned, so neither an early stream nor an
  // early end can miss them.
  on_stream_ = std::move(on_stream);
  on_closed_ = std::move(on_closed);
  runtime::spawn(executor_, "yamux reader", reader_loop());
  runtime::spawn(executor_, "yamux writer", writer_loop());
  if (config_.keep_alive_interval) runtime::spawn(executor_, "yamux keep-alive", keep_alive_loop());
}

// Runs only when an interval is configured, so idle_timeout depends on it too. Each round first
// checks for idleness, then pings a silent remote.
Task<void> YamuxSession::keep_alive_loop() {
  auto self = shared_from_this();
  const auto interval = *config_.keep_alive_interval;
  auto busy_at = std::chrono::steady_clock::now();
  while (!dead_) {
    keep_alive_.expires_after(interval);
    auto [ec] = co_await keep_alive_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || dead_) co_return;
    auto now = std::chrono::steady_clock::now();
    if (!streams_.empty()) busy_at = now;
    // Idleness is measured from the last round that saw a stream. With a 15 s interval, a 40 s
    // limit, a talkative remote and streams last seen at 15 s, the rounds at 30 s and 45 s pass
    // and the one at 60 s closes the session.
    if (config_.idle_timeout && now - busy_at >= *config_.idle_timeout) {
      close();
      co_return;
    }
    if (now - last_received_ < interval) continue;  // the remote spoke lately
    enqueue({YamuxType::kPing, yamux_flag::kSyn, 0, next_ping_++});
    // The full timeout is waited out even if an answer comes early. At the default 15 s and 10 s,
    // a remote that only answers pings is therefore pinged about every 25 s.
    keep_alive_.expires_after(config_.keep_alive_timeout);
    auto [waited] = co_await keep_alive_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited || dead_) co_return;
    // The time was taken before the ping was queued, so any bytes received since then, not just
    // the pong, keep the session alive.
    if (last_received_ <= now) {
      terminate(make_error_code(Errc::kTimeout));
      co_return;
    }
  }
}

// Returns without waiting for the remote's acknowledgement. The caller must keep the returned
// pointer, since the table holds only a weak one and dropping the stream resets it.
IoResult<std::shared_ptr<YamuxStream>> YamuxSession::open_stream() {
  if (dead_) return io_fail(error_ ? error_ : make_error_code(Errc::kConnectionClosed));
  if (closing_ || remote_goaway_) return io_fail(Errc::kGoAway);
  if (streams_.size() >= config_.max_streams || next_id_ > kLastStreamId)
    return io_fail(Errc::kTooManyStreams);
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto stream = std::make_shared<YamuxStream>(shared_from_this(), id);
  streams_[id] = stream;
  // The SYN travels on a window update whose length is the credit beyond the initial window: a
  // receive_window of 1 MiB sends 768 KiB here.
  enqueue({YamuxType::kWindowUpdate, yamux_flag::kSyn, id, extra_window()});
  return stream;
}

// Only queues the go-away and sets the flag; the writer does the actual closing once its queue has
// drained.
void YamuxSession::close() {
  if (dead_ || closing_) return;
  closing_ = true;
  enqueue({YamuxType::kGoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAway::kNormal)});
}

Task<IoResult<std::chrono::steady_clock::duration>> YamuxSession::ping() {
  auto self = shared_from_this();
  std::uint32_t value = next_ping_++;
  auto start = std::chrono::steady_clock::now();
  enqueue({YamuxType::kPing, yamux_flag::kSyn, 0, value});
  while (ping_answered_ != value && !dead_) co_await pong_ready_.wait();
  if (ping_answered_ != value) co_return io_fail(Errc::kConnectionClosed);
  co_return std::chrono::steady_clock::now() - start;
}

std::uint64_t YamuxSession::enqueue(const YamuxHeader& header, BytesView payload) {
  // Adding at the end of a deque leaves existing elements in place, so buffers of a write in
  // progress keep pointing at valid headers and copies.
  Outgoing& out = queue_.emplace_back();
  encode_yamux_header(header, out.header);
  out.payload = payload;
  queue_ready_.notify_all();
  // The ticket is the running number of the frame: the third one queued gets 3 and is out once
  // written_ reaches 3.
  return ++enqueued_;
}

void YamuxSession::enqueue_copy(std::uint32_t stream_id, std::span<const boost::asio::const_buffer> buffers,
                                std::size_t size) {
  enqueue({YamuxType::kData, 0, stream_id, static_cast<std::uint32_t>(size)});
  // The payload is attached after the frame is queued, so the writer must not run in between;
  // nothing here may suspend.
  Outgoing& out = queue_.back();
  out.copy.reserve(size);
  for (const auto& b : buffers) {
    const auto* data = static_cast<const std::uint8_t*>(b.data());
    out.copy.insert(out.copy.end(), data, data + b.size());
  }
  // The view is taken only when the copy is complete, as growing the storage could move it.
  out.payload = out.copy;
  copied_bytes_ += size;
}

bool YamuxSession::may_copy(std::size_t size) const {
  // A closing session's writer may have stopped already: a write then waits,
  // and fails with the session, instead of passing for written.
  return !closing_ && size <= kCopyWrite && size <= config_.max_frame_payload &&
         copied_bytes_ + size <= kCopiedBytes;
}

Task<IoResult<void>> YamuxSession::wait_written(std::uint64_t ticket) {
  auto self = shared_from_this();
  while (written_ < ticket && !(dead_ && !writing_)) co_await written_ready_.wait();
  // Checked before the error, so a frame that did go out counts as written even if the session has
  // ended since.
  if (written_ >= ticket) co_return IoResult<void>{};
  co_return io_fail(error_ ? error_ : make_error_code(Errc::kConnectionClosed));
}

// Sends the queue in batches, one write at a time. Frames stay queued until their write has
// finished, because the buffer list points into them.
Task<void> YamuxSession::writer_loop() {
  auto self = shared_from_this();
  std::vector<boost::asio::const_buffer> buffers;
  for (;;) {
    while (queue_.empty() && !dead_) co_await queue_ready_.wait();
    if (dead_) break;
    buffers.clear();
    std::size_t frames = 0;
    std::size_t bytes = 0;
    for (const auto& out : queue_) {
      // The limits are tested before a frame is added, so a batch holds at least one frame and can
      // exceed the byte limit by its last one.
      if (frames == kWriteBatchFrames || bytes >= kWriteBatchBytes) break;
      buffers.emplace_back(out.header, kYamuxHeaderSize);
      if (!out.payload.empty()) buffers.emplace_back(out.payload.data(), out.payload.size());
      bytes += kYamuxHeaderSize + out.payload.size();
      ++frames;
    }
    writing_ = true;
    auto written = co_await connection_->write_buffers(buffers);
    writing_ = false;
    if (!written) {
      terminate(written.error());
      break;
    }
    // This must come before the erase, which destroys the copies whose sizes are given back to the
    // budget.
    for (std::size_t i = 0; i < frames; ++i) copied_bytes_ -= queue_[i].copy.size();
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(frames));
    written_ += frames;
    written_ready_.notify_all();
    if (closing_ && queue_.empty()) {
      // Everything up to the go-away is out: close our side and give the
      // remote a moment to close its own.
      co_await connection_->close_write();
      // The wait runs as its own task so that the writer can finish here; the reader carries on
      // and may see the remote close first.
      runtime::spawn(executor_, "yamux linger", linger_then_drop());
      break;
    }
  }
  queue_.clear();
  copied_bytes_ = 0;
  // If the session ended during a write, the waiters woken by terminate went back to sleep because
  // writing_ was still set. This second wake-up lets them go.
  written_ready_.notify_all();
}

Task<void> YamuxSession::linger_then_drop() {
  auto self = shared_from_this();
  linger_.expires_after(config_.close_linger);
  co_await linger_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Has no effect if the session ended earlier, for instance because the remote closed; terminate
  // then cancelled the timer.
  terminate(make_error_code(Errc::kConnectionClosed));
}

Task<void> YamuxSession::reader_loop() {
  auto self = shared_from_this();
  // Left uninitialised: an idle session keeps only the pages its reads have touched.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  while (!dead_) {
    auto n = co_await connection_->read_some(std::span(buffer.get(), kReadChunk));
    if (!n) {
      terminate(n.error() == boost::asio::error::eof ? make_error_code(Errc::kConnectionClosed) : n.error());
      break;
    }
    // Any bytes count as a sign of life, whether or not they complete a frame.
    last_received_ = std::chrono::steady_clock::now();
    BytesView input(buffer.get(), *n);
    // One read can hold many frames. dead_ is tested again for each item because handling one may
    // run user code that ends the session.
    while (!dead_) {
      auto item = reader_.next(input);
      if (!item) {
        terminate(make_error_code(Errc::kProtocolError));
        break;
      }
      // The input is used up; a partial header or the rest of a payload is remembered inside
      // reader_.
      if (!*item) break;
      if (auto handled = handle(**item); !handled) {
        enqueue({YamuxType::kGoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAway::kProtocolError)});
        terminate(make_error_code(Errc::kProtocolError));
        break;
      }
    }
  }
}

Result<void> YamuxSession::handle(const YamuxFrameReader::Item& item) {
  const YamuxHeader& header = item.header;
  if (item.kind == YamuxFrameReader::Item::Kind::kPayload) {
    // Without a target (an unknown, dropped or reset stream) the payload is still consumed, which
    // keeps the parser in step with the frames that follow.
    if (payload_target_) payload_target_->on_data(item.payload);
    // True for the last piece only: a 100-byte payload arriving as 60 and 40 leaves 40, then 0.
    // The FIN is applied then, so that the reader sees end of stream after the data, and the
    // strong reference is let go.
    if (reader_.payload_left() == 0) {
      if (payload_target_ && payload_fin_) payload_target_->on_remote_fin();
      payload_target_.reset();
      payload_fin_ = false;
    }
    return {};
  }
  switch (header.type) {
    case YamuxType::kPing:
      if (header.stream_id != 0) return fail("ping on a stream");
      if (header.flags & yamux_flag::kSyn) {
        // The answer echoes the value from the ping, which is how the sender recognises it.
        enqueue({YamuxType::kPing, yamux_flag::kAck, 0, header.length});
      } else if (header.flags & yamux_flag::kAck) {
        ping_answered_ = header.length;
        pong_ready_.notify_all();
      }
      return {};
    case YamuxType::kGoAway:
      if (header.stream_id != 0) return fail("go-away on a stream");
      // Only stops open_stream from creating new streams; existing ones carry on.
      remote_goaway_ = true;
      return {};
    case YamuxType::kData:
    case YamuxType::kWindowUpdate:
      if (header.stream_id == 0) return fail("stream frame on the session");
      return handle_stream_frame(header);
  }
  return {};
}

Result<void> YamuxSession::handle_stream_frame(const YamuxHeader& header) {
  std::uint32_t id = header.stream_id;
  if (header.flags & yamux_flag::kSyn) {
    // A server expects odd ids from the remote, a client even ones. Id 5 passes on a server (true
    // == true) and fails on a client (true == false).
    bool remote_parity = (id % 2 == 1) == (role_ == Role::kServer);
    if (!remote_parity) return fail("stream id of the wrong side");
    // A repeated SYN for a stream still in the table creates nothing; the rest of the frame is
    // handled as usual.
    if (!streams_.contains(id)) accept_stream(id);
  }
  // Looked up after accepting, since a SYN frame may itself carry data or credit. The result is
  // null if the stream was refused or the handler did not keep it.
  auto stream = find(id);
  if (header.type == YamuxType::kData) {
    if (stream && header.length > stream->recv_window_) return fail("receive window exceeded");
    if (header.length > 0) {
      // The payload follows; a FIN on this frame counts once it is in.
      payload_target_ = stream;
      payload_fin_ = (header.flags & yamux_flag::kFin) != 0;
      // The whole frame is charged when its header arrives, before any payload, so later frames
      // are checked against what is really left.
      if (stream) stream->recv_window_ -= header.length;
    } else if (stream && (header.flags & yamux_flag::kFin)) {
      stream->on_remote_fin();
    }
  } else if (stream) {
    stream->on_window_update(header.length);
    if (header.flags & yamux_flag::kFin) stream->on_remote_fin();
  }
  if (stream && (header.flags & yamux_flag::kRst)) {
    stream->on_remote_reset();
    // Payload announced by this same frame is then read and discarded.
    if (payload_target_ == stream) payload_target_.reset();
  }
  return {};
}

void YamuxSession::accept_stream(std::uint32_t id) {
  if (closing_ || streams_.size() >= config_.max_streams) {
    // A refused stream never enters the table, so whatever the remote already sent on it finds no
    // target and is dropped.
    enqueue({YamuxType::kWindowUpdate, yamux_flag::kRst, id, 0});
    return;
  }
  auto stream = std::make_shared<YamuxStream>(shared_from_this(), id);
  streams_[id] = stream;
  // Set before the handler runs, so that a handler which writes at once has the ACK queued ahead
  // of its data.
  stream->ack_pending_ = true;
  // The local pointer is the only owner until the handler takes one; if it does not, the stream is
  // destroyed on return and resets itself.
  if (on_stream_) on_stream_(stream);
}

std::shared_ptr<YamuxStream> YamuxSession::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.lock();
}

void YamuxSession::forget(std::uint32_t id) {
  streams_.erase(id);
}

// Ends the session once, keeping the first reason. dead_ is set before anything else so that
// nested calls return at once and streams destroyed from here on queue no reset.
void YamuxSession::terminate(error_code reason) {
  if (dead_) return;
  dead_ = true;
  error_ = reason;
  connection_->reset();
  payload_target_.reset();
  // Releasing a locked stream can destroy it, and its destructor calls forget. Moving the table
  // out first keeps that erase from disturbing the loop.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, weak] : streams)
    if (auto stream = weak.lock()) stream->on_session_end();
  queue_ready_.notify_all();
  written_ready_.notify_all();
  pong_ready_.notify_all();
  linger_.cancel();
  keep_alive_.cancel();
  if (on_closed_) {
    // Posted rather than called, so the handler never runs inside the reader, the writer or a
    // stream call that led here.
    boost::asio::post(executor_, [handler = std::move(on_closed_), reason] { handler(reason); });
    on_closed_ = nullptr;
  }
  on_stream_ = nullptr;
}

// ---- streams ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::uint32_t id)
    : session_(std::move(session)),
      id_(id),
      recv_window_(session_->config_.receive_window),
      readable_(session_->executor_),
      writable_(session_->executor_) {}

// Runs only after pending reads and writes have finished, as those coroutines hold the stream
// themselves.
YamuxStream::~YamuxStream() {
  // A stream dropped while we could still write is reset; one whose sending
  // side we closed just stops being read (whatever else arrives is dropped).
  if (!reset_ && !local_fin_ && !session_->dead_)
    session_->enqueue({YamuxType::kWindowUpdate, yamux_flag::kRst, id_, 0});
  session_->forget(id_);
}

// Serves buffered bytes first and waits only when there are none. There is a single read_target_,
// so only one read may be waiting at a time.
Task<IoResult<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> buffer) {
  auto self = shared_from_this();
  std::size_t n = 0;
  if (buffered() == 0 && !buffer.empty()) {
    // Let arriving data go straight into the caller's buffer while we wait.
    read_target_ = buffer;
    read_filled_ = 0;
    while (read_filled_ == 0 && !remote_fin_ && !reset_ && !session_->dead_) co_await readable_.wait();
    n = read_filled_;
    // The caller's buffer is valid only during this call, so on_data must not find it afterwards.
    read_target_ = {};
    read_filled_ = 0;
  }
  if (reset_) co_return io_fail(Errc::kStreamReset);
  if (n == 0) {
    // The wait ended without data, or earlier data was buffered. Buffered bytes are delivered even
    // after a FIN or the end of the session; only a reset discards them.
    if (buffered() == 0) {
      if (remote_fin_) co_return io_fail(boost::asio::error::eof);
      co_return io_fail(Errc::kConnectionClosed);
    }
    n = std::min(buffer.size(), buffered());
    std::memcpy(buffer.data(), recv_.data() + recv_offset_, n);
    recv_offset_ += n;
    if (recv_offset_ == recv_.size()) {
      recv_.clear();
      recv_offset_ = 0;
    }
  }
  unacked_ += static_cast<std::uint32_t>(n);
  if (!remote_fin_ && !session_->dead_) {
    // Reading is taking the stream: the remote learns of the whole window.
    acknowledge();
    // Credit is returned in batches: with a 256 KiB window, an update goes out once 128 KiB have
    // been read. recv_window_ rises by the same amount, so both sides keep the same count.
    if (unacked_ >= session_->config_.receive_window / 2) {
      session_->enqueue({YamuxType::kWindowUpdate, 0, id_, unacked_});
      recv_window_ += unacked_;
      unacked_ = 0;
    }
  }
  co_return n;
}

// Small writes return as soon as they are copied into the queue; others are cut into frames and
// return when the last one is written. Writers should not overlap, as a wait for credit lets
// another one's frames slip in between.
Task<IoResult<void>> YamuxStream::write_buffers(std::span<const boost::asio::const_buffer> buffers) {
  auto self = shared_from_this();
  std::size_t size = 0;
  for (const auto& b : buffers) size += b.size();
  const bool writable = size > 0 && !reset_ && !local_fin_ && !session_->dead_;
  if (writable) acknowledge();
  if (writable && size <= send_window_ && session_->may_copy(size)) {
    // Small: queued as a copy in one frame, written with whatever else is queued.
    session_->enqueue_copy(id_, buffers, size);
    send_window_ -= size;
    co_return IoResult<void>{};
  }
  // Tickets start at 1, so 0 means that nothing was queued.
  std::uint64_t last = 0;
  IoResult<void> result;
  for (const auto& b : buffers) {
    BytesView bytes(static_cast<const std::uint8_t*>(b.data()), b.size());
    while (!bytes.empty() && result) {
      while (send_window_ == 0 && !reset_ && !local_fin_ && !session_->dead_) co_await writable_.wait();
      if (reset_) {
        result = io_fail(Errc::kStreamReset);
      } else if (local_fin_) {
        result = io_fail(Errc::kWriteClosed);
      } else if (session_->dead_) {
        result = io_fail(Errc::kConnectionClosed);
      } else {
        // With ample credit and the default limit of 65,524 bytes, a 100,000-byte buffer becomes
        // frames of 65,524 and 34,476.
        std::size_t n =
            std::min<std::uint64_t>({bytes.size(), send_window_, session_->config_.max_frame_payload});
        last = session_->enqueue({YamuxType::kData, 0, id_, static_cast<std::uint32_t>(n)}, bytes.first(n));
        send_window_ -= n;
        bytes = bytes.subspan(n);
      }
    }
  }
  // Queued frames point into the caller's buffers: wait until they are out.
  if (last != 0) {
    auto written = co_await session_->wait_written(last);
    // Frames queued before a failure are waited for as well, and the earlier error is the one
    // reported.
    if (result && !written) result = io_fail(written.error());
  }
  co_return result;
}

Task<IoResult<void>> YamuxStream::close_write() {
  auto self = shared_from_this();
  if (reset_) co_return io_fail(Errc::kStreamReset);
  // A repeated close succeeds at once, without waiting for the first FIN to be written.
  if (local_fin_) co_return IoResult<void>{};
  if (session_->dead_) co_return io_fail(Errc::kConnectionClosed);
  local_fin_ = true;
  // Writers waiting for credit wake up and fail with kWriteClosed, so no data is queued behind the
  // FIN.
  writable_.notify_all();
  acknowledge();
  auto ticket = session_->enqueue({YamuxType::kWindowUpdate, yamux_flag::kFin, id_, 0});
  maybe_forget();
  co_return co_await session_->wait_written(ticket);
}

void YamuxStream::reset() {
  // Once both directions have finished there is nothing left to abort.
  if (reset_ || (local_fin_ && remote_fin_)) return;
  if (!session_->dead_) session_->enqueue({YamuxType::kWindowUpdate, yamux_flag::kRst, id_, 0});
  on_remote_reset();
}

void YamuxStream::acknowledge() {
  if (!ack_pending_) return;
  ack_pending_ = false;
  session_->enqueue({YamuxType::kWindowUpdate, yamux_flag::kAck, id_, session_->extra_window()});
}

void YamuxStream::on_data(BytesView payload) {
  if (reset_) return;
  // With no reader waiting both sides are 0 and this is skipped. Several payloads may arrive
  // before the reader resumes, so filling continues at read_filled_, and only the excess goes to
  // recv_, which keeps the bytes in order.
  if (read_filled_ < read_target_.size()) {
    std::size_t n = std::min(payload.size(), read_target_.size() - read_filled_);
    std::memcpy(read_target_.data() + read_filled_, payload.data(), n);
    read_filled_ += n;
    payload = payload.subspan(n);
    readable_.notify_all();
    if (payload.empty()) return;
  }
  // Consumed bytes are removed only when they make up about half of the buffer or more, so the
  // move stays cheap: with 60 of 100 bytes read, 40 are shifted.
  if (recv_offset_ > 0 && recv_offset_ >= recv_.size() / 2) {
    recv_.erase(recv_.begin(), recv_.begin() + static_cast<std::ptrdiff_t>(recv_offset_));
    recv_offset_ = 0;
  }
  recv_.insert(recv_.end(), payload.begin(), payload.end());
  readable_.notify_all();
}

void YamuxStream::on_remote_fin() {
  remote_fin_ = true;
  readable_.notify_all();
  maybe_forget();
}

void YamuxStream::on_remote_reset() {
  reset_ = true;
  readable_.notify_all();
  writable_.notify_all();
  session_->forget(id_);
  // The handler is taken out before it is called, so it runs once even if it calls reset again.
  if (auto handler = std::exchange(reset_handler_, nullptr)) handler();
}

void YamuxStream::on_window_update(std::uint32_t delta) {
  send_window_ += delta;
  // FIN and RST frames usually carry no credit, and a writer has no reason to wake for them here.
  if (delta > 0) writable_.notify_all();
}

// No flag is set here: the woken coroutines test the session's dead_, which terminate sets first.
void YamuxStream::on_session_end() {
  readable_.notify_all();
  writable_.notify_all();
}

void YamuxStream::maybe_forget() {
  // Frees the stream's place under max_streams; its holders can still read what is buffered.
  if (local_fin_ && remote_fin_) session_->forget(id_);
}

}  // namespace zurera::platform::libp2p
