#pragma once
// Test helper: two peer connections in one process on one io_context,
// negotiated with complete session descriptions as the lobby carries them.
// Side a offers with one channel; side b answers and receives it.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc/peer_connection.hpp"

namespace zurera::platform::webrtc::testing {

// Messages a side received, in order, and what its channel reported.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;
  std::vector<std::string> received;
  bool open = false;
  bool in_handler = false;
  bool overlapped = false;  // a message was handed over while the previous one was still handled
  std::optional<std::string> closed;
  // Its gathering when connect() took its description for the other side.
  IceGatheringState gathered = IceGatheringState::unspecified;
  // Set before connect(): each received message equal to `first` is answered
  // with `second` (as a peer's data-channel service answers its pings), and
  // the handler takes `handling` per message (a busy peer falls behind).
  std::optional<std::pair<std::string, std::string>> answers;
  std::chrono::milliseconds handling{0};
};

// Connections of one machine with each other: host candidates on 127.0.0.1
// alone, so that links which other programs add and take away meanwhile
// (an end-to-end scenario's virtual network) never carry them.
PeerConnectionConfig loopback_config();

class LoopbackPair {
 public:
  LoopbackPair();
  ~LoopbackPair();  // closes both connections

  // Runs the io_context until done() holds or the bound passes; returns done().
  bool run_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30));
  // Runs the io_context until done() holds or progress() has stayed the same
  // for `stall`: a slow machine takes longer, a stuck transfer stops the wait.
  bool run_while_progressing(const std::function<bool()>& done, const std::function<std::size_t()>& progress,
                             std::chrono::seconds stall);
  // Runs a task to its end (bounded).
  template <typename T>
  T run(boost::asio::awaitable<T> task);

  // Empty on success, else what failed.
  std::string connect(const std::string& label = "secure-chat", Heartbeat a_heartbeat = {},
                      Heartbeat b_heartbeat = {}, const PeerConnectionConfig& config = loopback_config());
  // Notes each side's gathering as its description is taken, where asked to.
  static boost::asio::awaitable<Result<void>> negotiate(std::shared_ptr<PeerConnection> offerer,
                                                        std::shared_ptr<PeerConnection> answerer,
                                                        IceGatheringState* offer_gathered = nullptr,
                                                        IceGatheringState* answer_gathered = nullptr);
  void close_all();

  boost::asio::io_context io;
  Side a;
  Side b;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  void spawn_bool(boost::asio::awaitable<bool> task, std::optional<bool>& out);
};

// Handlers that record into the side.
DataChannel::Handlers recording(Side& side, Heartbeat heartbeat = {});

template <typename T>
boost::asio::awaitable<bool> store_result(boost::asio::awaitable<T> task, std::optional<T>* slot) {
  *slot = co_await std::move(task);
  co_return true;
}

template <typename T>
T LoopbackPair::run(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::optional<bool> done;
  spawn_bool(store_result(std::move(task), &out), done);
  run_until([&] { return done.has_value(); }, std::chrono::seconds(60));
  if (!out) throw std::runtime_error("the task did not finish in time");
  return std::move(*out);
}

}  // namespace zurera::platform::webrtc::testing
