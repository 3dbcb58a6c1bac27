#include "platform/webrtc/data_channel.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/runtime/spawn.hpp"
#include "platform/webrtc/detail/event_flag.hpp"
#include "platform/webrtc/detail/gst.hpp"
#include "platform/webrtc/limits.hpp"

namespace zurera::platform::webrtc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// The part of a channel that webrtcbin's threads reach: received messages
// queue here (none: the channel has closed) until the handler takes them.
struct DataChannel::Inbox {
  explicit Inbox(asio::any_io_executor executor) : bridge(executor), queue(executor, kInboundQueueMessages) {}
  detail::Bridge bridge;
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Message>)> queue;
  std::atomic<std::int64_t> last_inbound_ns{now_ns()};
  std::atomic<std::int64_t> last_outbound_ns{now_ns()};
  // The heartbeat's texts once started (under the bridge's lock): a ping is
  // answered where it arrives.
  std::string ping;
  std::string pong;
  std::weak_ptr<DataChannel> owner;
  std::vector<gulong> handler_ids;
};

struct DataChannel::Local {
  Handlers handlers;
  bool started = false;
  bool saw_open = false;
  bool announced_open = false;
  bool closed = false;
  detail::EventFlag room;  // poked when the send buffer drained or the channel closed
  detail::EventFlag gone;  // set when the channel closed
  std::shared_ptr<asio::steady_timer> heartbeat_timer;
  // How long of the silence since the remote end was last heard (heard_ns)
  // this end itself did not run: its heartbeat woke that much late. A machine
  // that gives the process no CPU holds up both ends at once; neither could
  // answer, so that time does not count against the remote.
  std::int64_t heard_ns = 0;
  std::int64_t excused_ns = 0;
  // When the heartbeat last sent its ping (or tried to).
  std::int64_t last_ping_ns = 0;
};

namespace {

using Inbox = DataChannel::Inbox;

std::shared_ptr<Inbox> inbox_of(gpointer data) {
  return *static_cast<std::shared_ptr<Inbox>*>(data);
}

// Called on webrtcbin's thread for each message received on `channel`.
void receive(const std::shared_ptr<Inbox>& inbox, GstWebRTCDataChannel* channel, Message message) {
  inbox->last_inbound_ns = now_ns();
  bool overrun = false;
  std::string answer;
  inbox->bridge.with_alive([&] {
    if (!message.binary && !inbox->pong.empty() && message.data == inbox->ping) {
      answer = inbox->pong;
      return;
    }
    overrun = !inbox->queue.try_send(boost::system::error_code(), std::optional<Message>(std::move(message)));
  });
  if (!answer.empty()) {
    // An answer that cannot go out shows as silence at the other end.
    GError* error = nullptr;
    if (gst_webrtc_data_channel_send_string_full(channel, answer.c_str(), &error)) {
      inbox->last_outbound_ns = now_ns();
    }
    g_clear_error(&error);
  }
  if (overrun) {
    inbox->bridge.post([weak = inbox->owner] {
      if (auto self = weak.lock()) self->close("the message handler does not keep up with the remote peer");
    });
  }
}

void on_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
  receive(inbox_of(data), channel, Message{false, text ? std::string(text) : std::string()});
}

void on_message_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
  Message message{true, {}};
  if (bytes) {
    gsize size = 0;
    const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (raw) message.data.assign(raw, size);
  }
  receive(inbox_of(data), channel, std::move(message));
}

template <typename Fn>
void post_to_channel(gpointer data, Fn fn) {
  auto inbox = inbox_of(data);
  inbox->bridge.post([weak = inbox->owner, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

asio::awaitable<void> deliver_messages(std::shared_ptr<Inbox> inbox, DataChannel::MessageHandler handler,
                                       std::string label) {
  for (;;) {
    auto [ec, message] = co_await inbox->queue.async_receive(kUseTuple);
    if (ec || !message) co_return;
    if (!handler) continue;
    try {
      auto task = handler(std::move(*message));
      co_await std::move(task);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "data channel '%s': message handler failed: %s\n", label.c_str(), error.what());
    }
  }
}

}  // namespace

std::shared_ptr<DataChannel> DataChannel::adopt(asio::any_io_executor executor,
                                                _GstWebRTCDataChannel* channel) {
  std::shared_ptr<DataChannel> self(new DataChannel(std::move(executor), channel));
  self->inbox_->owner = self;
  self->connect_signals();
  return self;
}

DataChannel::DataChannel(asio::any_io_executor executor, _GstWebRTCDataChannel* channel)
    : executor_(executor),
      channel_(channel),
      inbox_(std::make_shared<Inbox>(executor)),
      local_(std::make_unique<Local>()) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  label_ = label ? label : "";
  g_free(label);
  g_object_set(channel_, "buffered-amount-low-threshold", guint64(kBufferedLowBytes), nullptr);
}

DataChannel::~DataChannel() {
  // An open channel let go of goes deaf without a sound: say so.
  if (local_->started && !local_->closed && ready_state() == ReadyState::open) {
    std::fprintf(stderr,
                 "data channel '%s': let go of while open; what the remote peer sends on it is dropped\n",
                 label_.c_str());
  }
  inbox_->bridge.cut();
  for (gulong id : inbox_->handler_ids) g_signal_handler_disconnect(channel_, id);
  inbox_->queue.close();
  if (local_->heartbeat_timer) local_->heartbeat_timer->cancel();
  g_object_unref(channel_);
}

void DataChannel::connect_signals() {
  auto& ids = inbox_->handler_ids;
  ids.push_back(detail::connect_shared(channel_, "on-message-string", G_CALLBACK(on_message_string), inbox_));
  ids.push_back(detail::connect_shared(channel_, "on-message-data", G_CALLBACK(on_message_data), inbox_));
  ids.push_back(detail::connect_shared(channel_, "on-open",
                                       G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                                         post_to_channel(data, [](DataChannel& self) { self.handle_open(); });
                                       }),
                                       inbox_));
  ids.push_back(
      detail::connect_shared(channel_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                               post_to_channel(data, [](DataChannel& self) { self.handle_closed("closed"); });
                             }),
                             inbox_));
  ids.push_back(detail::connect_shared(
      channel_, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* error, gpointer data) {
        std::string reason = error && error->message ? error->message : "error";
        post_to_channel(data, [reason](DataChannel& self) { self.close(reason); });
      }),
      inbox_));
  ids.push_back(detail::connect_shared(
      channel_, "on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
        post_to_channel(data, [](DataChannel& self) { self.wake_senders(); });
      }),
      inbox_));
}

void DataChannel::start(Handlers handlers) {
  if (local_->started) return;
  local_->started = true;
  local_->handlers = std::move(handlers);
  const Heartbeat& heartbeat = local_->handlers.heartbeat;
  if (heartbeat.interval.count() > 0 && !heartbeat.pong.empty()) {
    inbox_->bridge.with_alive([&] {
      inbox_->ping = heartbeat.ping;
      inbox_->pong = heartbeat.pong;
    });
  }
  runtime::spawn(executor_, "data channel " + label_,
                 deliver_messages(inbox_, local_->handlers.on_message, label_));
  if (ready_state() == ReadyState::open) local_->saw_open = true;
  handle_open();
}

void DataChannel::handle_open() {
  if (ready_state() == ReadyState::open) local_->saw_open = true;
  if (!local_->started || local_->closed || local_->announced_open || !local_->saw_open) return;
  local_->announced_open = true;
  const Heartbeat& heartbeat = local_->handlers.heartbeat;
  if (heartbeat.interval.count() > 0) {
    inbox_->last_inbound_ns = now_ns();
    inbox_->last_outbound_ns = now_ns();
    local_->heartbeat_timer = std::make_shared<asio::steady_timer>(executor_);
    runtime::spawn(executor_, "data channel heartbeat " + label_,
                   run_heartbeat(weak_from_this(), local_->heartbeat_timer, heartbeat));
  }
  if (local_->handlers.on_open) local_->handlers.on_open();
}

void DataChannel::handle_closed(const std::string& reason) {
  if (local_->closed) return;
  local_->closed = true;
  if (local_->heartbeat_timer) local_->heartbeat_timer->cancel();
  local_->room.poke();
  local_->gone.set();
  // The messages received before the close are still delivered, then the loop ends.
  if (!inbox_->queue.try_send(boost::system::error_code(), std::optional<Message>())) inbox_->queue.close();
  auto on_close = std::move(local_->handlers.on_close);
  local_->handlers = Handlers();
  if (on_close) on_close(reason);
}

void DataChannel::close(const std::string& reason) {
  if (local_->closed) return;
  gst_webrtc_data_channel_close(channel_);
  handle_closed(reason);
}

void DataChannel::wake_senders() {
  local_->room.poke();
}

asio::awaitable<void> DataChannel::closed() {
  auto self = shared_from_this();  // the wait outlives no owner
  (void)co_await local_->gone.wait_until(executor_, Clock::time_point::max());
}

// Each side sends the ping when it sent nothing, or heard nothing, for an
// interval; so both hear from each other even while one only receives, and
// a remote that merely answers pings is heard as well. Only what arrives from
// the remote counts as hearing from it: this end's own frames leave its send
// buffer whether or not anyone takes them at the other end. A ping goes out
// even behind a full send buffer, so that a slow reader still meets it.
// Silence counts only while this end runs: a wake-up that comes late is this
// end's own stall. Each look is timed for the moment the next ping falls due
// or the time-out, whichever is first: looks at fixed intervals let an end
// that had just sent something wait almost two intervals for its next ping,
// and a live but quiet channel counted that much silence.
asio::awaitable<void> DataChannel::run_heartbeat(std::weak_ptr<DataChannel> weak,
                                                 std::shared_ptr<asio::steady_timer> timer,
                                                 Heartbeat heartbeat) {
  const std::chrono::nanoseconds interval = heartbeat.interval;
  const std::chrono::nanoseconds silence_mark = interval + interval / 4;
  std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(interval, heartbeat.timeout);
  for (;;) {
    timer->expires_after(wait);
    const std::int64_t due = now_ns() + wait.count();
    auto [ec] = co_await timer->async_wait(kUseTuple);
    if (ec) co_return;
    auto self = weak.lock();
    if (!self || self->local_->closed) co_return;
    const std::int64_t now = now_ns();
    Local& local = *self->local_;
    const std::int64_t heard = self->inbox_->last_inbound_ns.load();
    if (heard != local.heard_ns) {
      local.heard_ns = heard;
      local.excused_ns = 0;
    }
    // (A message may land between the clock's reading and the look at it.)
    const std::int64_t unexcused = std::max<std::int64_t>(0, now - heard - local.excused_ns);
    local.excused_ns += std::clamp<std::int64_t>(now - due, 0, unexcused);
    const auto silent = std::chrono::nanoseconds(std::max<std::int64_t>(0, now - heard - local.excused_ns));
    if (silent >= heartbeat.timeout) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(silent).count();
      self->close("no message from the remote peer for " + std::to_string(ms) + " ms");
      co_return;
    }
    // Each end pings an interval after it last sent anything, so a live
    // remote is heard at least that often; a silence a quarter of an
    // interval longer than that, with no ping sent since the remote was last
    // heard, gets one (a remote that only answers, while this end keeps
    // sending). Either way at most about one ping an interval.
    const std::int64_t outbound = self->inbox_->last_outbound_ns.load();
    const bool silence_due = silent >= silence_mark && local.last_ping_ns < heard;
    if (silence_due || now - std::max(outbound, local.last_ping_ns) >= interval.count()) {
      auto sent = self->send_now(heartbeat.ping);
      (void)sent;  // a ping that cannot go out shows as silence; the next is due an interval on
      local.last_ping_ns = now_ns();
    }
    const auto idle =
        std::chrono::nanoseconds(now - std::max(self->inbox_->last_outbound_ns.load(), local.last_ping_ns));
    wait = std::min<std::chrono::nanoseconds>(interval - idle, heartbeat.timeout - silent);
    if (silent < silence_mark) wait = std::min<std::chrono::nanoseconds>(wait, silence_mark - silent);
    wait = std::max<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1));
  }
}

std::chrono::nanoseconds DataChannel::silence() const {
  const std::int64_t heard = inbox_->last_inbound_ns.load();
  const std::int64_t excused = heard == local_->heard_ns ? local_->excused_ns : 0;
  return std::chrono::nanoseconds(std::max<std::int64_t>(0, now_ns() - heard - excused));
}

asio::awaitable<bool> DataChannel::probe(std::chrono::milliseconds bound) {
  auto self = shared_from_this();  // the wait outlives no owner
  const std::int64_t asked = now_ns();
  if (local_->closed || ready_state() != ReadyState::open) co_return false;
  if (!local_->handlers.heartbeat.ping.empty()) {
    auto sent = send_now(local_->handlers.heartbeat.ping);
    (void)sent;  // a ping that cannot go out shows as silence
  }
  const std::int64_t poll_ns = std::chrono::nanoseconds(kProbePoll).count();
  const std::int64_t bound_ns = std::chrono::nanoseconds(bound).count();
  asio::steady_timer timer(executor_);
  std::int64_t counted = 0;
  std::int64_t last = asked;
  for (;;) {
    if (inbox_->last_inbound_ns.load() >= asked) co_return true;
    if (local_->closed || counted >= bound_ns) co_return false;
    timer.expires_after(kProbePoll);
    co_await timer.async_wait(kUseTuple);
    // A late wake-up counts as one poll: the rest of it this end did not run.
    const std::int64_t now = now_ns();
    counted += std::min(now - last, poll_ns);
    last = now;
  }
}

ReadyState DataChannel::ready_state() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
      return ReadyState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return ReadyState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return ReadyState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return ReadyState::closed;
  }
  return ReadyState::unspecified;
}

std::uint64_t DataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

asio::awaitable<Result<void>> DataChannel::send(std::string text) {
  if (text.size() > kMaxMessageBytes) {
    co_return fail("message is " + std::to_string(text.size()) + " bytes (limit " +
                   std::to_string(kMaxMessageBytes) + ")");
  }
  if (text.find('\0') != std::string::npos) co_return fail("a text message cannot hold a NUL byte");
  const auto deadline = Clock::now() + kSendRoomBound;
  while (buffered_amount() > kBufferedHighBytes) {
    if (local_->closed || ready_state() != ReadyState::open) co_return fail("the data channel is not open");
    if (Clock::now() >= deadline)
      co_return fail("the data channel's send buffer stayed full: the peer does not read");
    // Re-check now and then as well: the low-water signal may fire just before the wait.
    co_await local_->room.wait_until(executor_,
                                     std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
  co_return send_now(text);
}

Result<void> DataChannel::send_now(const std::string& text) {
  if (local_->closed || ready_state() != ReadyState::open) return fail("the data channel is not open");
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error)) {
    std::string reason = error && error->message ? error->message : "send failed";
    g_clear_error(&error);
    return fail("data channel send failed: " + reason);
  }
  inbox_->last_outbound_ns = now_ns();
  return {};
}

}  // namespace zurera::platform::webrtc
