#pragma once
// One data channel of a peer connection. Everything here is called on the
// owning executor (the serial executor the peer connection was made with),
// and every handler runs there. Received messages reach the message handler
// strictly one at a time: the next is handed over when the handler's task
// has finished.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/result.hpp"
#include "platform/webrtc/states.hpp"

struct _GstWebRTCDataChannel;

namespace zurera::platform::webrtc {

struct Message {
  bool binary = false;
  std::string data;
};

// A vanished peer is noticed by silence: when nothing arrived from the
// remote for an interval, or this end sent nothing for one, the channel sends
// `ping` (which the remote answers, or sends its own), and when nothing
// arrived for `timeout` the channel closes, whatever this end sent meanwhile:
// its own transport takes its frames in whether or not anyone is still there.
// With `pong`, the remote's pings are answered as they arrive, on the
// transport's own thread: the answer waits neither for the handler's earlier
// messages nor for a busy executor, and those pings never reach the handler.
// Silence counts only while this end runs: when the heartbeat wakes late,
// this end was held up itself (a starved machine holds both ends up) and the
// delay is not counted.
struct Heartbeat {
  std::string ping;
  std::chrono::milliseconds interval{0};  // 0: no heartbeat
  std::chrono::milliseconds timeout{0};
  std::string pong;  // empty: pings reach the handler like any message
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  // Handlers of plain lambdas that return a coroutine's task (see the
  // coroutine notes in docs): fn(Message) -> awaitable<void>.
  using MessageHandler = std::function<boost::asio::awaitable<void>(Message)>;
  struct Handlers {
    std::function<void()> on_open;
    MessageHandler on_message;
    std::function<void(const std::string& reason)> on_close;  // once
    Heartbeat heartbeat;
  };

  // Takes over one reference to the channel and listens to it at once, so no
  // message is lost before start().
  static std::shared_ptr<DataChannel> adopt(boost::asio::any_io_executor executor,
                                            _GstWebRTCDataChannel* channel);
  // Lets go of the channel's signals: from here on nothing received on it
  // reaches the application (the channel itself stays open until closed).
  // Whoever uses a channel holds it for as long as it is used.
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Installs the handlers and starts delivering; messages received before
  // are delivered first. on_open runs at once when the channel is open already.
  void start(Handlers handlers);

  const std::string& label() const { return label_; }
  // Readable from any thread.
  ReadyState ready_state() const;
  std::uint64_t buffered_amount() const;

  // Sends one text message. Refuses messages over kMaxMessageBytes and texts
  // with a NUL byte; waits (bounded) while the channel's send buffer is full.
  boost::asio::awaitable<Result<void>> send(std::string text);

  // Closes the channel; on_close runs with the reason.
  void close(const std::string& reason = "closed");

  // Completes once the channel has closed (at once when it has), or when the
  // wait is cancelled. It has no bound of its own: a caller races it with a
  // wait that has one (the reading of a reply whose consumer is at the other
  // end stops when the channel goes).
  boost::asio::awaitable<void> closed();

  // How long nothing arrived from the remote, of this end's own running time
  // (what the heartbeat judges). A live remote is heard within the
  // heartbeat's interval and the time its answer takes.
  std::chrono::nanoseconds silence() const;

  // Whether the remote end is still there: sends the heartbeat's ping at once
  // and waits until any message arrives from the remote, for at most `bound`
  // of this end's own running time (a wake-up that comes late was this end
  // held up, and its delay is not counted). False at once on a channel that
  // is not open, and when it closes meanwhile. Its bound is far shorter than
  // the heartbeat's time-out: a caller asks when it has another reason to
  // believe the remote gone.
  boost::asio::awaitable<bool> probe(std::chrono::milliseconds bound);

  struct Inbox;  // shared with webrtcbin's threads

 private:
  DataChannel(boost::asio::any_io_executor executor, _GstWebRTCDataChannel* channel);
  void connect_signals();
  void handle_open();
  void handle_closed(const std::string& reason);
  void wake_senders();
  Result<void> send_now(const std::string& text);
  static boost::asio::awaitable<void> run_heartbeat(std::weak_ptr<DataChannel> weak,
                                                    std::shared_ptr<boost::asio::steady_timer> timer,
                                                    Heartbeat heartbeat);

  boost::asio::any_io_executor executor_;
  _GstWebRTCDataChannel* channel_;
  std::string label_;
  std::shared_ptr<Inbox> inbox_;
  struct Local;  // state of the owning executor
  std::unique_ptr<Local> local_;
};

}  // namespace zurera::platform::webrtc
