#pragma once
// What the WebRTC layer's sources share about GStreamer: start-up, the
// one-shot answers of webrtcbin's actions, the bridge through which
// callbacks on webrtcbin's threads reach the owning executor, and teardown.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webrtc/session_description.hpp"

namespace zurera::platform::webrtc::detail {

// gst_init once, and whether webrtcbin (and libnice's plugin) is there.
Result<void> ensure_gstreamer();

// Starts GStreamer and makes the process's DTLS certificate on a thread of
// ours, once; see PeerConnection::prepare.
void warm_up_in_background();

// Posts work from webrtcbin's threads to the owning executor until cut():
// after cut() returns, nothing more is posted, so the executor may go away.
class Bridge {
 public:
  explicit Bridge(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  template <typename F>
  void post(F&& fn) {
    std::lock_guard lock(mutex_);
    if (alive_) boost::asio::post(executor_, std::forward<F>(fn));
  }
  // fn() under the bridge's lock while it is alive; fn must not block.
  template <typename F>
  void with_alive(F&& fn) {
    std::lock_guard lock(mutex_);
    if (alive_) std::forward<F>(fn)();
  }
  void cut() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  std::mutex mutex_;
  bool alive_ = true;
  boost::asio::any_io_executor executor_;
};

// Connects a signal whose user data is a new reference to T, released when
// the handler is disconnected. Returns the handler id.
template <typename T>
gulong connect_shared(gpointer instance, const char* signal, GCallback callback,
                      const std::shared_ptr<T>& data) {
  auto* holder = new std::shared_ptr<T>(data);
  return g_signal_connect_data(
      instance, signal, callback, holder,
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<T>*>(p); }, GConnectFlags(0));
}

template <typename T>
T& shared_from_data(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

// Emits one of webrtcbin's promise-taking actions through start(promise) and
// waits (bounded) for its reply; read() turns the reply into the result on
// webrtcbin's thread (the reply may be null).
using ReplyReader = std::function<Result<std::string>(const GstStructure*)>;
boost::asio::awaitable<Result<std::string>> await_promise(boost::asio::any_io_executor executor,
                                                          std::function<void(GstPromise*)> start,
                                                          ReplyReader read, std::chrono::milliseconds bound,
                                                          std::string step);

// The "error" member of a reply, when there is one.
std::optional<std::string> reply_error(const GstStructure* reply);

std::string sdp_text(const GstWebRTCSessionDescription* description);
// Parses SDP text into a description webrtcbin takes (free with gst_webrtc_session_description_free).
Result<GstWebRTCSessionDescription*> parse_description(const SessionDescription& description);

// Asks for a receive buffer of `bytes` on the socket of the agent's selected
// pair (the system caps it at its own maximum); the size it got, none when
// the agent has no such socket.
std::optional<int> widen_receive_buffer(GObject* agent, unsigned stream_id, unsigned component_id, int bytes);

// Has libnice's agent gather host candidates on these addresses alone.
Result<void> use_local_addresses(GObject* agent, const std::vector<std::string>& addresses);

// Stops a pipeline on a thread of ours: closes the ICE agent first (needed
// with TURN relays), then sets the pipeline to NULL and drops both
// references. done() runs on that thread afterwards. Takes ownership of
// pipeline and agent (either may be null).
void tear_down(GstElement* pipeline, GObject* agent, std::function<void()> done);

}  // namespace zurera::platform::webrtc::detail
