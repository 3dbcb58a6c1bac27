#pragma once
// A Yamux 1.0 session: many streams over one secured connection, each with
// its own flow-control window (256 KiB to start with), half-close, reset,
// pings and go-away. A session and its streams live on one executor (a strand);
// every call is made from it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/libp2p/detail/notifier.hpp"
#include "platform/libp2p/stream.hpp"
#include "platform/libp2p/yamux_frame.hpp"

namespace zurera::platform::libp2p {

// The window every stream starts with (fixed by the Yamux specification).
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;

struct YamuxConfig {
  // Credit given to the remote per stream (at least the initial 256 KiB);
  // window updates top it up once half of it has been read.
  std::uint32_t receive_window = kYamuxInitialWindow;
  // Largest payload of one data frame we send (other implementations cap at 64 KiB).
  std::uint32_t max_frame_payload = 64 * 1024 - kYamuxHeaderSize;
  // Open streams per session, both directions; the remote's extra streams are reset.
  std::size_t max_streams = 512;
  // How long a closing session waits for the remote to close before it drops the connection.
  std::chrono::milliseconds close_linger{2000};
  // Keep-alive: after this long without a byte from the remote the session
  // pings it, and ends (Errc::kTimeout) when nothing at all arrives within
  // keep_alive_timeout. None switches the keep-alive off.
  std::optional<std::chrono::milliseconds> keep_alive_interval = std::chrono::seconds(15);
  std::chrono::milliseconds keep_alive_timeout{10000};
  // A session without streams for this long is closed (checked at the
  // keep-alive interval). None keeps idle sessions open.
  std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt;
};

class YamuxStream;

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  enum class Role { kClient, kServer };  // the client (dialer) opens odd stream ids
  using StreamHandler = std::function<void(std::shared_ptr<YamuxStream>)>;
  using ClosedHandler = std::function<void(error_code)>;

  static std::shared_ptr<YamuxSession> create(boost::asio::any_io_executor executor,
                                              std::unique_ptr<Stream> connection, Role role,
                                              YamuxConfig config = {});
  ~YamuxSession();

  // Starts the reader and writer tasks. `on_stream` receives every stream the
  // remote opens; `on_closed` is called once, when the session has ended.
  void start(StreamHandler on_stream, ClosedHandler on_closed);
  // A new outbound stream; its SYN is queued at once.
  IoResult<std::shared_ptr<YamuxStream>> open_stream();
  // Sends go-away, flushes what is queued and closes the connection.
  void close();
  // Round-trip time of one ping.
  Task<IoResult<std::chrono::steady_clock::duration>> ping();

  bool is_closed() const { return dead_; }
  // Either side has said go-away: the connection is on its way out.
  bool is_going_away() const { return dead_ || closing_ || remote_goaway_; }
  std::size_t stream_count() const { return streams_.size(); }

 private:
  friend class YamuxStream;
  struct Outgoing {
    std::uint8_t header[kYamuxHeaderSize];
    BytesView payload;
    Bytes copy;  // the payload, when the frame carries a copy of it
  };

  YamuxSession(boost::asio::any_io_executor executor, std::unique_ptr<Stream> connection, Role role,
               YamuxConfig config);

  Task<void> reader_loop();
  Task<void> writer_loop();
  Task<void> linger_then_drop();
  Task<void> keep_alive_loop();
  // Queues a frame and returns its ticket for wait_written.
  std::uint64_t enqueue(const YamuxHeader& header, BytesView payload = {});
  // Queues a data frame carrying a copy of `buffers` (together `size` bytes):
  // the caller need not wait for it to be written.
  void enqueue_copy(std::uint32_t stream_id, std::span<const boost::asio::const_buffer> buffers,
                    std::size_t size);
  // Whether a write of `size` bytes may go as a copy: it is small, the copies
  // queued so far are few and the session is not closing.
  bool may_copy(std::size_t size) const;
  // Until the frame of `ticket` is written, or the session has ended and its
  // writer no longer touches queued payloads.
  Task<IoResult<void>> wait_written(std::uint64_t ticket);
  Result<void> handle(const YamuxFrameReader::Item& item);
  Result<void> handle_stream_frame(const YamuxHeader& header);
  void accept_stream(std::uint32_t id);
  void forget(std::uint32_t id);
  // What our receive window adds to the 256 KiB every stream starts with,
  // granted in the SYN or ACK.
  std::uint32_t extra_window() const { return config_.receive_window - kYamuxInitialWindow; }
  void terminate(error_code reason);
  std::shared_ptr<YamuxStream> find(std::uint32_t id) const;

  boost::asio::any_io_executor executor_;
  std::unique_ptr<Stream> connection_;
  Role role_;
  YamuxConfig config_;
  StreamHandler on_stream_;
  ClosedHandler on_closed_;

  std::unordered_map<std::uint32_t, std::weak_ptr<YamuxStream>> streams_;
  std::uint32_t next_id_;
  YamuxFrameReader reader_;
  std::shared_ptr<YamuxStream> payload_target_;  // stream of the data frame being read
  bool payload_fin_ = false;                     // FIN of that frame, applied after its payload

  std::deque<Outgoing> queue_;
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  std::size_t copied_bytes_ = 0;  // payload bytes of the queued copies
  bool writing_ = false;
  detail::Notifier queue_ready_;
  detail::Notifier written_ready_;

  std::uint32_t next_ping_ = 1;
  std::optional<std::uint32_t> ping_answered_;
  detail::Notifier pong_ready_;

  boost::asio::steady_timer linger_;
  boost::asio::steady_timer keep_alive_;
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
  bool closing_ = false;
  bool remote_goaway_ = false;
  bool dead_ = false;
  error_code error_;
};

class YamuxStream : public Stream, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, std::uint32_t id);
  // A stream dropped before we closed our sending side is reset.
  ~YamuxStream() override;

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<IoResult<void>> write_buffers(std::span<const boost::asio::const_buffer> buffers) override;
  Task<IoResult<void>> close_write() override;
  void reset() override;

  // `handler` runs once when the stream is reset, by the remote or by us (not
  // when the session ends). Called on the session's executor, from within its
  // reader: it must not wait.
  void on_reset(std::function<void()> handler) { reset_handler_ = std::move(handler); }

  std::uint32_t id() const { return id_; }
  // Bytes the remote may still send before it needs a window update.
  std::uint32_t receive_credit() const { return recv_window_; }
  std::uint64_t send_credit() const { return send_window_; }

 private:
  friend class YamuxSession;
  std::size_t buffered() const { return recv_.size() - recv_offset_; }
  void on_data(BytesView payload);
  void on_remote_fin();
  void on_remote_reset();
  void on_window_update(std::uint32_t delta);
  void on_session_end();
  void maybe_forget();
  // An accepted stream is acknowledged (with the larger receive window) just
  // before its first frame of our own, so that the acknowledgement leaves
  // with our first answer instead of in a write of its own.
  void acknowledge();

  std::shared_ptr<YamuxSession> session_;
  std::uint32_t id_;
  Bytes recv_;
  std::size_t recv_offset_ = 0;
  std::span<std::uint8_t> read_target_;  // a waiting reader's buffer
  std::size_t read_filled_ = 0;
  std::uint32_t recv_window_;
  std::uint32_t unacked_ = 0;
  std::uint64_t send_window_ = kYamuxInitialWindow;
  bool local_fin_ = false;
  bool remote_fin_ = false;
  bool reset_ = false;
  bool ack_pending_ = false;  // accepted, not yet acknowledged
  detail::Notifier readable_;
  detail::Notifier writable_;
  std::function<void()> reset_handler_;
};

}  // namespace zurera::platform::libp2p
