#include "platform/webrtc/detail/gst.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/webrtc/detail/association_ids.hpp"
#include "platform/webrtc/detail/event_flag.hpp"
#include "platform/webrtc/detail/job_thread.hpp"
#include "platform/webrtc/limits.hpp"

namespace zurera::platform::webrtc::detail {

namespace asio = boost::asio;

namespace {

// GStreamer's SCTP plugin starts its SCTP stack (usrsctp) with the first
// association of the process and finishes it when the last one is freed. The
// stack started again after such a finish does not bring new associations up
// reliably: a data channel then stays closed although DTLS connected. One
// association held for the life of the process keeps the stack started once.
// Its id is one that no connection takes (association_ids.hpp).

void keep_sctp_stack_started() {
  GstElement* keeper = gst_element_factory_make("sctpdec", "zurera-sctp-keeper");
  if (!keeper) return;
  g_object_set(keeper, "sctp-association-id", guint(kKeeperAssociationId), nullptr);
  gst_object_ref_sink(keeper);
  // Held on purpose until the process ends: the element takes its association when it pauses.
  if (gst_element_set_state(keeper, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(keeper, GST_STATE_NULL);
    gst_object_unref(keeper);
  }
}

}  // namespace

Result<void> ensure_gstreamer() {
  static const Result<void> ready = []() -> Result<void> {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return fail("GStreamer could not start");
    for (const char* factory : {"webrtcbin", "nicesrc", "sctpenc", "dtlsenc"}) {
      GstElementFactory* found = gst_element_factory_find(factory);
      if (!found) {
        return fail(std::string("GStreamer element ") + factory +
                    " is missing (packages gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
      }
      gst_object_unref(found);
    }
    keep_sctp_stack_started();
    return {};
  }();
  return ready;
}

namespace {

struct PromiseState {
  explicit PromiseState(asio::any_io_executor ex) : bridge(std::move(ex)) {}
  Bridge bridge;
  ReplyReader read;
  EventFlag done;  // on the executor
  Result<std::string> value = fail("no reply");
};

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto state = *static_cast<std::shared_ptr<PromiseState>*>(data);
  Result<std::string> value = fail("interrupted");
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
    value = state->read(gst_promise_get_reply(promise));
  state->bridge.post([state, value = std::move(value)]() mutable {
    state->value = std::move(value);
    state->done.set();
  });
}

}  // namespace

asio::awaitable<Result<std::string>> await_promise(asio::any_io_executor executor,
                                                   std::function<void(GstPromise*)> start, ReplyReader read,
                                                   std::chrono::milliseconds bound, std::string step) {
  auto state = std::make_shared<PromiseState>(executor);
  state->read = std::move(read);
  auto* holder = new std::shared_ptr<PromiseState>(state);
  GstPromise* promise = gst_promise_new_with_change_func(
      on_promise_changed, holder, [](gpointer p) { delete static_cast<std::shared_ptr<PromiseState>*>(p); });
  start(promise);
  gst_promise_unref(promise);
  const bool answered = co_await state->done.wait_until(executor, std::chrono::steady_clock::now() + bound);
  state->bridge.cut();
  if (!answered) co_return fail(step + ": webrtcbin did not answer in time");
  if (!state->value) co_return fail(step + ": " + state->value.error());
  co_return std::move(state->value);
}

std::optional<std::string> reply_error(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

std::string sdp_text(const GstWebRTCSessionDescription* description) {
  if (!description || !description->sdp) return {};
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

Result<GstWebRTCSessionDescription*> parse_description(const SessionDescription& description) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK || !message) {
    if (message) gst_sdp_message_free(message);
    return fail("the SDP text does not parse");
  }
  const auto type =
      description.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  return gst_webrtc_session_description_new(type, message);
}

namespace {

// Stops pipelines.
JobThread& teardown_worker() {
  static JobThread worker(kWorkerEndBound);
  return worker;
}

// Makes ahead what connections share.
JobThread& warm_up_worker() {
  static JobThread worker(kWorkerEndBound);
  return worker;
}

// A function of libnice, found in the library that webrtcbin's ICE plugin
// loaded (its development headers are not needed for a few calls); null when
// it is not there.
void* nice_symbol(const char* name) {
  // The ICE plugin loads libnice privately: look in that very library first.
  void* library = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
  void* symbol = dlsym(library ? library : RTLD_DEFAULT, name);
  if (library) dlclose(library);
  return symbol;
}

using NiceCloseAsync = void (*)(GObject*, GAsyncReadyCallback, gpointer);

NiceCloseAsync nice_close_async() {
  static const auto fn = reinterpret_cast<NiceCloseAsync>(nice_symbol("nice_agent_close_async"));
  return fn;
}

// libnice's address calls (NiceAddress stays opaque here).
struct NiceAddressCalls {
  void* (*make)() = nullptr;
  gboolean (*parse)(void*, const gchar*) = nullptr;
  void (*free)(void*) = nullptr;
  gboolean (*add_local)(GObject*, const void*) = nullptr;
};

const NiceAddressCalls& nice_address_calls() {
  static const NiceAddressCalls calls{
      reinterpret_cast<void* (*)()>(nice_symbol("nice_address_new")),
      reinterpret_cast<gboolean (*)(void*, const gchar*)>(nice_symbol("nice_address_set_from_string")),
      reinterpret_cast<void (*)(void*)>(nice_symbol("nice_address_free")),
      reinterpret_cast<gboolean (*)(GObject*, const void*)>(nice_symbol("nice_agent_add_local_address"))};
  return calls;
}

}  // namespace

std::optional<int> widen_receive_buffer(GObject* agent, unsigned stream_id, unsigned component_id,
                                        int bytes) {
  using SelectedSocket = GSocket* (*)(GObject*, guint, guint);
  static const auto selected_socket =
      reinterpret_cast<SelectedSocket>(nice_symbol("nice_agent_get_selected_socket"));
  if (!agent || !selected_socket) return std::nullopt;
  GSocket* socket = selected_socket(agent, stream_id, component_id);
  if (!socket) return std::nullopt;
  const int fd = g_socket_get_fd(socket);
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 && size < bytes) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    length = sizeof size;
    (void)::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
  }
  g_object_unref(socket);
  return size;
}

namespace {

void close_agent(GObject* agent) {
  const NiceCloseAsync close_async = nice_close_async();
  if (!close_async) return;
  // The close completes in the main context that is the thread's default when
  // it starts: a context of this thread, iterated here until it completes.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  close_async(
      agent,
      [](GObject*, GAsyncResult*, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
        **holder = true;
        delete holder;
      },
      new std::shared_ptr<std::atomic<bool>>(closed));
  const auto deadline = std::chrono::steady_clock::now() + kCloseStepBound;
  while (!*closed && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace

void warm_up_in_background() {
  static std::once_flag once;
  std::call_once(once, [] {
    warm_up_worker().add([] {
      if (!ensure_gstreamer()) return;
      // The first DTLS element makes the certificate every later one shares.
      GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
      if (dtls) gst_object_unref(gst_object_ref_sink(dtls));
    });
  });
}

Result<void> use_local_addresses(GObject* agent, const std::vector<std::string>& addresses) {
  const NiceAddressCalls& nice = nice_address_calls();
  if (!agent || !nice.make || !nice.parse || !nice.free || !nice.add_local)
    return fail("the ICE agent takes no local addresses");
  for (const auto& text : addresses) {
    void* address = nice.make();
    const bool added = nice.parse(address, text.c_str()) && nice.add_local(agent, address);
    nice.free(address);
    if (!added) return fail("the ICE agent refused the local address " + text);
  }
  return {};
}

void tear_down(GstElement* pipeline, GObject* agent, std::function<void()> done) {
  teardown_worker().add([pipeline, agent, done = std::move(done)] {
    if (agent) {
      close_agent(agent);
      g_object_unref(agent);
    }
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (done) done();
  });
}

}  // namespace zurera::platform::webrtc::detail
