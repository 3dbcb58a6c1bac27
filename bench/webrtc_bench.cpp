// 8 KiB messages over a data channel between two webrtcbin peer connections
// in one process: one-way throughput, and the round trip of one message;
// through our PeerConnection/DataChannel and through webrtcbin driven raw.
#include <benchmark/benchmark.h>

#ifdef ZURERA_BENCH_WEBRTC
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/webrtc/tests/loopback_pair.hpp"

namespace {

using zurera::platform::webrtc::kMaxMessageBytes;
using zurera::platform::webrtc::testing::LoopbackPair;

boost::asio::awaitable<bool> send_many(std::shared_ptr<zurera::platform::webrtc::DataChannel> channel,
                                       int count) {
  for (int i = 0; i < count; ++i) {
    std::string text(kMaxMessageBytes, 'x');
    auto sent = co_await channel->send(std::move(text));
    if (!sent) co_return false;
  }
  co_return true;
}

void BM_DataChannelThroughput8KiB(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.connect().empty()) {
    state.SkipWithError("the pair did not connect");
    return;
  }
  constexpr int kBatch = 500;
  for (auto _ : state) {
    const std::size_t target = pair.b.received.size() + kBatch;
    if (!pair.run(send_many(pair.a.channel, kBatch)) ||
        !pair.run_until([&] { return pair.b.received.size() >= target; })) {
      state.SkipWithError("messages were lost");
      return;
    }
    pair.b.received.clear();
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kMaxMessageBytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DataChannelThroughput8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataChannelRoundTrip8KiB(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.connect().empty()) {
    state.SkipWithError("the pair did not connect");
    return;
  }
  for (auto _ : state) {
    pair.run(send_many(pair.a.channel, 1));
    pair.run_until([&] { return pair.b.received.size() == 1; });
    pair.run(send_many(pair.b.channel, 1));
    if (!pair.run_until([&] { return pair.a.received.size() == 1; })) {
      state.SkipWithError("the reply was lost");
      return;
    }
    pair.a.received.clear();
    pair.b.received.clear();
  }
}
BENCHMARK(BM_DataChannelRoundTrip8KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: webrtcbin driven directly (no executor, no queue, no
// flow-control waits), negotiated with blocking promise waits.

struct RawPeer {
  GstElement* pipeline = nullptr;
  GstElement* bin = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t received = 0;
  bool echo = false;
};

void raw_on_message(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
  auto* peer = static_cast<RawPeer*>(data);
  if (peer->echo) gst_webrtc_data_channel_send_string(channel, text);
  std::lock_guard lock(peer->mutex);
  ++peer->received;
  peer->changed.notify_all();
}

void raw_watch(RawPeer& peer, GstWebRTCDataChannel* channel) {
  g_signal_connect(channel, "on-message-string", G_CALLBACK(raw_on_message), &peer);
}

void raw_start(RawPeer& peer) {
  peer.pipeline = gst_pipeline_new(nullptr);
  peer.bin = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(peer.bin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(peer.pipeline), peer.bin);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(peer.pipeline));
  gst_bus_set_sync_handler(
      bus, +[](GstBus*, GstMessage*, gpointer) { return GST_BUS_DROP; }, nullptr, nullptr);
  gst_object_unref(bus);
  g_signal_connect(peer.bin, "on-data-channel",
                   G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
                     auto* peer = static_cast<RawPeer*>(data);
                     raw_watch(*peer, channel);
                     std::lock_guard lock(peer->mutex);
                     peer->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
                     peer->changed.notify_all();
                   }),
                   &peer);
  gst_element_set_state(peer.pipeline, GST_STATE_PLAYING);
}

std::string raw_describe(GstElement* bin, const char* create, const char* field) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(bin, create, nullptr, promise);
  gst_promise_wait(promise);
  GstWebRTCSessionDescription* description = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                    nullptr);
  gst_promise_unref(promise);
  promise = gst_promise_new();
  g_signal_emit_by_name(bin, "set-local-description", description, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(description);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  for (int i = 0; i < 1000 && state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_object_get(bin, "ice-gathering-state", &state, nullptr);
  }
  g_object_get(bin, "local-description", &description, nullptr);
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(description);
  return out;
}

void raw_set_remote(GstElement* bin, const std::string& sdp, GstWebRTCSDPType type) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, message);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(bin, "set-remote-description", description, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(description);
}

bool raw_wait(RawPeer& peer, const std::function<bool()>& done) {
  std::unique_lock lock(peer.mutex);
  return peer.changed.wait_for(lock, std::chrono::seconds(30), done);
}

struct RawPair {
  RawPeer a, b;
  bool connect() {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    raw_start(a);
    raw_start(b);
    g_signal_emit_by_name(a.bin, "create-data-channel", "secure-chat", nullptr, &a.channel);
    raw_watch(a, a.channel);
    raw_set_remote(b.bin, raw_describe(a.bin, "create-offer", "offer"), GST_WEBRTC_SDP_TYPE_OFFER);
    raw_set_remote(a.bin, raw_describe(b.bin, "create-answer", "answer"), GST_WEBRTC_SDP_TYPE_ANSWER);
    if (!raw_wait(b, [&] { return b.channel != nullptr; })) return false;
    for (int i = 0; i < 1000; ++i) {
      GstWebRTCDataChannelState state;
      g_object_get(a.channel, "ready-state", &state, nullptr);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~RawPair() {
    for (RawPeer* peer : {&a, &b}) {
      if (peer->pipeline) {
        gst_element_set_state(peer->pipeline, GST_STATE_NULL);
        gst_object_unref(peer->pipeline);
      }
      if (peer->channel) g_object_unref(peer->channel);
    }
  }
};

void BM_RawWebrtcbinThroughput8KiB(benchmark::State& state) {
  RawPair pair;
  if (!pair.connect()) {
    state.SkipWithError("the raw pair did not connect");
    return;
  }
  constexpr int kBatch = 500;
  const std::string text(kMaxMessageBytes, 'x');
  for (auto _ : state) {
    const std::size_t target = pair.b.received + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      guint64 buffered = 0;
      // The same back-pressure rule as ours, by polling.
      for (g_object_get(pair.a.channel, "buffered-amount", &buffered, nullptr);
           buffered > zurera::platform::webrtc::kBufferedHighBytes;
           g_object_get(pair.a.channel, "buffered-amount", &buffered, nullptr)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      gst_webrtc_data_channel_send_string(pair.a.channel, text.c_str());
    }
    if (!raw_wait(pair.b, [&] { return pair.b.received >= target; })) {
      state.SkipWithError("messages were lost");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kMaxMessageBytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawWebrtcbinThroughput8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWebrtcbinRoundTrip8KiB(benchmark::State& state) {
  RawPair pair;
  if (!pair.connect()) {
    state.SkipWithError("the raw pair did not connect");
    return;
  }
  pair.b.echo = true;
  const std::string text(kMaxMessageBytes, 'x');
  for (auto _ : state) {
    const std::size_t target = pair.a.received + 1;
    gst_webrtc_data_channel_send_string(pair.a.channel, text.c_str());
    if (!raw_wait(pair.a, [&] { return pair.a.received >= target; })) {
      state.SkipWithError("the reply was lost");
      return;
    }
  }
}
BENCHMARK(BM_RawWebrtcbinRoundTrip8KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
#endif

BENCHMARK_MAIN();
