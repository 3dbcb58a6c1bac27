#pragma once
// A data-channel-only peer connection over GStreamer's webrtcbin: complete
// (non-trickle) session descriptions, bundled on one transport, ICE through
// the given STUN and TURN servers.
//
// Threads: webrtcbin calls back on threads of its own; every callback is
// posted to the owning executor, which must be serial (one io_context
// thread or a strand). All member functions are called on it, and every
// handler runs on it. close() (or the destructor) cuts the callbacks off
// before it returns, so the executor may end after it.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webrtc/data_channel.hpp"
#include "platform/webrtc/ice_probe.hpp"
#include "platform/webrtc/ice_server.hpp"
#include "platform/webrtc/limits.hpp"
#include "platform/webrtc/session_description.hpp"
#include "platform/webrtc/states.hpp"

struct _GstElement;
struct _GObject;

namespace zurera::platform::webrtc {

struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;  // candidates through TURN relays only
  // Host candidates on these local addresses alone (empty: on every
  // interface's), e.g. "127.0.0.1" for two connections on one machine that
  // must not depend on the links other programs add and take away.
  std::vector<std::string> local_addresses;
  std::chrono::milliseconds gathering_bound = kGatheringBound;
  ProbeBounds server_probe{kServerResolveBound, kServerAnswerBound};
  // Who the connection is with, in the lines it logs as its transport
  // changes state ("WebRTC <log_name>: ICE component ready"); they go to
  // `log` (on the connection's executor), or to stderr without one.
  std::string log_name = "connection";
  std::function<void(const std::string&)> log;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  static Result<std::shared_ptr<PeerConnection>> create(boost::asio::any_io_executor executor,
                                                        PeerConnectionConfig config);
  // Gets ready for connections to come, on a thread of its own and once per
  // process: starts GStreamer and makes the DTLS certificate that every
  // connection shares. Unprepared, the first connection makes it on
  // webrtcbin's thread in the middle of its first offer or answer: a few
  // seconds of CPU on a busy machine, enough to run over the bound of that step.
  static void prepare();
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A channel with the default options: ordered, reliable, announced in band.
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);
  // Channels the remote peer opens; channels that came before the handler
  // was set are handed over when it is set. The connection keeps no hold on
  // a channel it handed over: the handler keeps it for as long as it is used.
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  void on_state_change(std::function<void(ConnectionState)> handler);

  boost::asio::awaitable<Result<SessionDescription>> create_offer();
  boost::asio::awaitable<Result<SessionDescription>> create_answer();
  boost::asio::awaitable<Result<void>> set_local_description(SessionDescription description);
  boost::asio::awaitable<Result<void>> set_remote_description(SessionDescription description);
  // Ends when candidate gathering has finished, or at the gathering bound.
  boost::asio::awaitable<void> gathering_complete();
  // The local description with every candidate gathered so far.
  std::optional<SessionDescription> local_description() const;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  ConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;

  // While held, whatever the transport carries is dropped either way at the
  // ICE transport (ICE's own checks go on and the connection stays
  // connected): a path that falls silent under both ends, for tests.
  void hold_transport(bool held);

  // Closes the channels, the ICE agent and the pipeline; waits (bounded)
  // until webrtcbin has stopped. Later calls return at once.
  boost::asio::awaitable<void> close();

  struct Shared;  // reached from webrtcbin's threads

 private:
  PeerConnection(boost::asio::any_io_executor executor, PeerConnectionConfig config);
  Result<void> build();
  boost::asio::awaitable<Result<SessionDescription>> create_description(SdpType type);
  boost::asio::awaitable<Result<void>> set_ice_servers();
  void release(std::function<void()> done);
  void handle_remote_channel(std::shared_ptr<DataChannel> channel);
  void handle_gathering_state();
  void handle_state_change();
  void log(const std::string& what) const;
  void log_component_state(unsigned state);
  void log_selected_pair();

  boost::asio::any_io_executor executor_;
  PeerConnectionConfig config_;
  _GstElement* pipeline_ = nullptr;
  _GstElement* webrtcbin_ = nullptr;                   // owned by the pipeline
  _GObject* agent_ = nullptr;                          // libnice's agent, one reference
  std::shared_ptr<std::atomic<bool>> transport_hold_;  // see hold_transport()
  std::shared_ptr<Shared> shared_;
  struct Local;  // state of the owning executor
  std::unique_ptr<Local> local_;
};

}  // namespace zurera::platform::webrtc
