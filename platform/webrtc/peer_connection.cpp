#include "platform/webrtc/peer_connection.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/webrtc/detail/association_ids.hpp"
#include "platform/webrtc/detail/event_flag.hpp"
#include "platform/webrtc/detail/gst.hpp"
#include "platform/webrtc/detail/ice_state.hpp"

namespace zurera::platform::webrtc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What webrtcbin's signal handlers reach.
struct PeerConnection::Shared {
  explicit Shared(asio::any_io_executor executor) : bridge(std::move(executor)) {}
  detail::Bridge bridge;
  std::weak_ptr<PeerConnection> owner;
  std::vector<gulong> handler_ids;
  std::vector<gulong> agent_handler_ids;
};

struct PeerConnection::Local {
  detail::EventFlag gathering;  // poked at every gathering state change
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  std::vector<std::shared_ptr<DataChannel>> early_channels;
  std::function<void(ConnectionState)> on_state;
  std::vector<std::weak_ptr<DataChannel>> channels;
  bool closed = false;
  bool servers_set = false;
  std::optional<unsigned> association_id;  // the SCTP association's, held until the pipeline stopped
  // What the state-change lines said last.
  std::optional<ConnectionState> logged_state;
  std::optional<unsigned> logged_component;
};

namespace {

using Shared = PeerConnection::Shared;

template <typename Fn>
void post_to_connection(gpointer data, Fn fn) {
  auto& shared = detail::shared_from_data<Shared>(data);
  shared.bridge.post([weak = shared.owner, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

detail::ReplyReader read_description(const char* field) {
  return [field](const GstStructure* reply) -> Result<std::string> {
    if (auto error = detail::reply_error(reply)) return fail(*error);
    GstWebRTCSessionDescription* description = nullptr;
    if (!reply ||
        !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr) ||
        !description) {
      return fail(std::string("no ") + field + " in webrtcbin's reply");
    }
    std::string text = detail::sdp_text(description);
    gst_webrtc_session_description_free(description);
    return text;
  };
}

Result<std::string> read_nothing(const GstStructure* reply) {
  if (auto error = detail::reply_error(reply)) return fail(*error);
  return std::string();
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor executor,
                                                               PeerConnectionConfig config) {
  if (auto ready = detail::ensure_gstreamer(); !ready) return fail(ready.error());
  for (const auto& address : config.local_addresses) {
    boost::system::error_code error;
    asio::ip::make_address(address, error);
    if (error) return fail("not an IP address: " + address);
  }
  std::shared_ptr<PeerConnection> self(new PeerConnection(std::move(executor), std::move(config)));
  self->shared_->owner = self;
  if (auto built = self->build(); !built) return fail(built.error());
  return self;
}

void PeerConnection::prepare() {
  detail::warm_up_in_background();
}

PeerConnection::PeerConnection(asio::any_io_executor executor, PeerConnectionConfig config)
    : executor_(executor),
      config_(std::move(config)),
      shared_(std::make_shared<Shared>(executor)),
      local_(std::make_unique<Local>()) {}

PeerConnection::~PeerConnection() {
  if (!local_->closed) release(nullptr);
}

Result<void> PeerConnection::build() {
  pipeline_ = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline_);
  webrtcbin_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtcbin_) return fail("webrtcbin could not be made");
  gst_bin_add(GST_BIN(pipeline_), webrtcbin_);
  // One transport for everything (browsers offer max-bundle as well).
  g_object_set(webrtcbin_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config_.relay_only)
    g_object_set(webrtcbin_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  // The STUN and TURN servers are set by set_ice_servers(), before the first description.
  // libnice: no UPnP (it slows gathering down) and keepalive connectivity
  // checks, so a vanished peer is noticed.
  GObject* ice = nullptr;
  if (has_property(webrtcbin_, "ice-agent")) g_object_get(webrtcbin_, "ice-agent", &ice, nullptr);
  if (ice) {
    if (has_property(ice, "agent")) g_object_get(ice, "agent", &agent_, nullptr);
    g_object_unref(ice);
  }
  if (agent_) {
    if (has_property(agent_, "upnp")) g_object_set(agent_, "upnp", FALSE, nullptr);
    if (has_property(agent_, "keepalive-conncheck"))
      g_object_set(agent_, "keepalive-conncheck", TRUE, nullptr);
    // Every bundle has one stream with one component: its states are the transport's.
    shared_->agent_handler_ids.push_back(detail::connect_shared(
        agent_, "component-state-changed",
        G_CALLBACK(+[](GObject*, guint, guint, guint state, gpointer data) {
          post_to_connection(data, [state](PeerConnection& self) { self.log_component_state(state); });
        }),
        shared_));
    if (g_signal_lookup("new-selected-pair-full", G_OBJECT_TYPE(agent_)) != 0) {
      shared_->agent_handler_ids.push_back(detail::connect_shared(
          agent_, "new-selected-pair-full",
          G_CALLBACK(
              +[](GObject* agent, guint stream_id, guint component_id, gpointer, gpointer, gpointer data) {
                // Room for what arrives while this process waits for a core: a
                // datagram the socket has no room for is lost, and the data
                // channel's transport then waits out a retransmission time-out
                // that doubles with each loss in a row.
                (void)detail::widen_receive_buffer(agent, stream_id, component_id, kReceiveBufferBytes);
                post_to_connection(data, [](PeerConnection& self) { self.log_selected_pair(); });
              }),
          shared_));
    }
  }
  if (!config_.local_addresses.empty()) {
    if (auto used = detail::use_local_addresses(agent_, config_.local_addresses); !used)
      return fail(used.error());
  }
  // No main loop reads the bus: a flushing bus discards each message as it is
  // posted. (A sync handler answering GST_BUS_DROP leaves references behind: the
  // pipeline, webrtcbin and its ICE thread then outlive every closed connection.)
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);

  auto& ids = shared_->handler_ids;
  ids.push_back(detail::connect_shared(
      webrtcbin_, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
        auto& shared = detail::shared_from_data<Shared>(data);
        auto channel =
            DataChannel::adopt(shared.bridge.executor(), GST_WEBRTC_DATA_CHANNEL(g_object_ref(raw)));
        post_to_connection(data, [channel](PeerConnection& self) { self.handle_remote_channel(channel); });
      }),
      shared_));
  ids.push_back(detail::connect_shared(
      webrtcbin_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
        post_to_connection(data, [](PeerConnection& self) { self.handle_gathering_state(); });
      }),
      shared_));
  ids.push_back(detail::connect_shared(
      webrtcbin_, "notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
        post_to_connection(data, [](PeerConnection& self) { self.handle_state_change(); });
      }),
      shared_));
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("the WebRTC pipeline did not start");
  }
  return {};
}

void PeerConnection::release(std::function<void()> done) {
  shared_->bridge.cut();
  if (webrtcbin_) {
    for (gulong id : shared_->handler_ids) g_signal_handler_disconnect(webrtcbin_, id);
  }
  shared_->handler_ids.clear();
  if (agent_) {
    for (gulong id : shared_->agent_handler_ids) g_signal_handler_disconnect(agent_, id);
  }
  shared_->agent_handler_ids.clear();
  auto id = std::exchange(local_->association_id, std::nullopt);
  detail::tear_down(pipeline_, agent_, [id, done = std::move(done)] {
    if (id) detail::release_association_id(*id);
    if (done) done();
  });
  pipeline_ = nullptr;
  webrtcbin_ = nullptr;
  agent_ = nullptr;
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label) {
  if (!webrtcbin_) return fail("the peer connection is closed");
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(webrtcbin_, "create-data-channel", label.c_str(), nullptr, &raw);
  if (!raw) return fail("webrtcbin could not create the data channel");
  auto channel = DataChannel::adopt(executor_, raw);
  local_->channels.push_back(channel);
  return channel;
}

void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  local_->on_channel = std::move(handler);
  auto early = std::move(local_->early_channels);
  local_->early_channels.clear();
  for (auto& channel : early) local_->on_channel(std::move(channel));
}

void PeerConnection::on_state_change(std::function<void(ConnectionState)> handler) {
  local_->on_state = std::move(handler);
}

void PeerConnection::handle_remote_channel(std::shared_ptr<DataChannel> channel) {
  if (local_->closed) return;
  local_->channels.push_back(channel);
  if (local_->on_channel) {
    local_->on_channel(std::move(channel));
  } else {
    local_->early_channels.push_back(std::move(channel));
  }
}

void PeerConnection::handle_gathering_state() {
  local_->gathering.poke();
}

void PeerConnection::handle_state_change() {
  const ConnectionState state = connection_state();
  if (local_->logged_state != state) {
    local_->logged_state = state;
    log("connection state " + std::string(state_word(state)));
  }
  // A failed or closed transport ends its channels; webrtcbin does not always say so itself.
  if (state == ConnectionState::failed || state == ConnectionState::closed) {
    for (auto& weak : local_->channels) {
      if (auto channel = weak.lock())
        channel->close("the peer connection " +
                       std::string(state == ConnectionState::failed ? "failed" : "closed"));
    }
  }
  if (local_->on_state) local_->on_state(state);
}

// The transport's state changes, one line each (never one per message): what
// shows in a user's log why a channel fell silent. A pair on a network link
// that has since gone away carries nothing either way, and libnice says
// nothing of it for a long while; the pair's line names the addresses.
void PeerConnection::log(const std::string& what) const {
  const std::string line = "WebRTC " + config_.log_name + ": " + what;
  if (config_.log) {
    config_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void PeerConnection::log_component_state(unsigned state) {
  if (local_->closed || local_->logged_component == state) return;
  local_->logged_component = state;
  log("ICE component " + std::string(detail::component_state_word(state)));
}

void PeerConnection::hold_transport(bool held) {
  if (!webrtcbin_) return;
  if (!transport_hold_) {
    transport_hold_ = std::make_shared<std::atomic<bool>>(false);
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtcbin_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      const gchar* kind = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
      const char* pad_name = nullptr;
      if (kind && std::string_view(kind) == "nicesrc") pad_name = "src";
      if (kind && std::string_view(kind) == "nicesink") pad_name = "sink";
      if (GstPad* pad = pad_name ? gst_element_get_static_pad(element, pad_name) : nullptr) {
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            +[](GstPad*, GstPadProbeInfo*, gpointer data) {
              const auto& held = *static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
              return held->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<std::atomic<bool>>(transport_hold_),
            +[](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
        gst_object_unref(pad);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }
  transport_hold_->store(held);
}

void PeerConnection::log_selected_pair() {
  if (local_->closed || !webrtcbin_) return;
  if (auto pair = detail::selected_pair(webrtcbin_)) log("ICE candidate pair " + *pair);
}

// Servers that cannot be reached are left out: libnice would never finish
// gathering for a name that does not resolve, and would wait out its
// retransmissions for an address that refuses. Silent servers stay in.
asio::awaitable<Result<void>> PeerConnection::set_ice_servers() {
  if (local_->servers_set) co_return Result<void>();
  local_->servers_set = true;
  const WebrtcbinIceUris uris = webrtcbin_ice_uris(config_.ice_servers);
  std::vector<std::string> all;
  if (uris.stun) all.push_back(*uris.stun);
  all.insert(all.end(), uris.turn.begin(), uris.turn.end());
  if (all.empty()) co_return Result<void>();
  const std::vector<ServerReach> reach = co_await probe_ice_servers(executor_, all, config_.server_probe);
  if (!webrtcbin_) co_return fail("the peer connection is closed");
  std::size_t index = 0;
  if (uris.stun && reach[index++] != ServerReach::unreachable) {
    g_object_set(webrtcbin_, "stun-server", uris.stun->c_str(), nullptr);
  }
  for (const auto& uri : uris.turn) {
    if (reach[index++] == ServerReach::unreachable) continue;
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtcbin_, "add-turn-server", uri.c_str(), &added);
    if (!added) co_return fail("webrtcbin refused a TURN server");  // the URI holds credentials: not repeated
  }
  co_return Result<void>();
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_description(SdpType type) {
  if (!webrtcbin_) co_return fail("the peer connection is closed");
  auto servers = co_await set_ice_servers();
  if (!servers) co_return fail(servers.error());
  if (!webrtcbin_) co_return fail("the peer connection is closed");
  GstElement* bin = webrtcbin_;
  const bool offer = type == SdpType::offer;
  std::function<void(GstPromise*)> start = [bin, offer](GstPromise* promise) {
    g_signal_emit_by_name(bin, offer ? "create-offer" : "create-answer", nullptr, promise);
  };
  detail::ReplyReader read = read_description(offer ? "offer" : "answer");
  std::string step = offer ? "create offer" : "create answer";
  auto sdp =
      co_await detail::await_promise(executor_, std::move(start), std::move(read),
                                     std::chrono::milliseconds(kNegotiationStepBound), std::move(step));
  if (!sdp) co_return fail(sdp.error());
  // webrtcbin made the SCTP elements with this description; they start once
  // DTLS is up, which needs the local description set, still to come.
  if (!local_->association_id && webrtcbin_)
    local_->association_id = detail::assign_association_id(webrtcbin_);
  co_return SessionDescription{type, std::move(*sdp)};
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_offer() {
  return create_description(SdpType::offer);
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() {
  return create_description(SdpType::answer);
}

namespace {

asio::awaitable<Result<void>> set_description(asio::any_io_executor executor, GstElement* bin,
                                              const char* action, const SessionDescription& description) {
  auto parsed = detail::parse_description(description);
  if (!parsed) co_return fail(std::string(action) + ": " + parsed.error());
  GstWebRTCSessionDescription* raw = *parsed;
  std::function<void(GstPromise*)> start = [bin, action, raw](GstPromise* promise) {
    g_signal_emit_by_name(bin, action, raw, promise);
    gst_webrtc_session_description_free(raw);
  };
  detail::ReplyReader read = read_nothing;
  std::string step = action;
  auto done =
      co_await detail::await_promise(executor, std::move(start), std::move(read),
                                     std::chrono::milliseconds(kNegotiationStepBound), std::move(step));
  if (!done) co_return fail(done.error());
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> PeerConnection::set_local_description(SessionDescription description) {
  if (!webrtcbin_) co_return fail("the peer connection is closed");
  co_return co_await set_description(executor_, webrtcbin_, "set-local-description", description);
}

asio::awaitable<Result<void>> PeerConnection::set_remote_description(SessionDescription description) {
  if (!webrtcbin_) co_return fail("the peer connection is closed");
  co_return co_await set_description(executor_, webrtcbin_, "set-remote-description", description);
}

asio::awaitable<void> PeerConnection::gathering_complete() {
  const auto deadline = Clock::now() + config_.gathering_bound;
  while (webrtcbin_ && ice_gathering_state() != IceGatheringState::complete && Clock::now() < deadline) {
    co_await local_->gathering.wait_until(executor_,
                                          std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
  }
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  if (!webrtcbin_) return std::nullopt;
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(webrtcbin_, "local-description", &description, nullptr);
  if (!description) return std::nullopt;
  SessionDescription out{description->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SdpType::answer : SdpType::offer,
                         detail::sdp_text(description)};
  gst_webrtc_session_description_free(description);
  return out;
}

ConnectionState PeerConnection::connection_state() const {
  if (!webrtcbin_) return ConnectionState::closed;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
  g_object_get(webrtcbin_, "connection-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return ConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return ConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnectionState::closed;
  }
  return ConnectionState::unspecified;
}

IceConnectionState PeerConnection::ice_connection_state() const {
  if (!webrtcbin_) return IceConnectionState::closed;
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED;
  g_object_get(webrtcbin_, "ice-connection-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnectionState::new_;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::closed;
  }
  return IceConnectionState::unspecified;
}

IceGatheringState PeerConnection::ice_gathering_state() const {
  if (!webrtcbin_) return IceGatheringState::unspecified;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtcbin_, "ice-gathering-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return IceGatheringState::new_;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return IceGatheringState::gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return IceGatheringState::complete;
  }
  return IceGatheringState::unspecified;
}

namespace {

struct Stopped {
  explicit Stopped(asio::any_io_executor executor) : bridge(std::move(executor)) {}
  detail::Bridge bridge;
  detail::EventFlag flag;
};

}  // namespace

asio::awaitable<void> PeerConnection::close() {
  if (local_->closed) co_return;
  local_->closed = true;
  for (auto& weak : local_->channels) {
    if (auto channel = weak.lock()) channel->close("the peer connection closed");
  }
  local_->channels.clear();
  local_->early_channels.clear();
  auto stopped = std::make_shared<Stopped>(executor_);
  release([stopped] { stopped->bridge.post([stopped] { stopped->flag.set(); }); });
  co_await stopped->flag.wait_until(executor_, Clock::now() + 2 * kCloseStepBound + std::chrono::seconds(1));
  stopped->bridge.cut();
}

}  // namespace zurera::platform::webrtc
