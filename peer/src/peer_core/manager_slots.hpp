#pragma once
// The two long-lived managers (cluster, swarm) and how they are started: each
// has a task slot holding its running task and receiver slots holding the
// receiving ends of its input channels until a start hands them over. Each
// manager runs at most once per process; a start that finds it running, or
// its inputs already handed out, changes nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "peer_core/app_state.hpp"

namespace zurera {

// The end of a spawned task, awaitable by anyone holding a copy.
class TaskHandle {
 public:
  explicit TaskHandle(const boost::asio::any_io_executor& executor);
  // Called by the task when it ends.
  void finish();
  bool finished() const;
  // Completes once the task has ended (at once when it already has).
  boost::asio::awaitable<void> wait() const;

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Signal> ended_;
};

struct TaskSlot {
  std::mutex lock;
  std::optional<TaskHandle> handle;
};

template <typename Channel>
struct ReceiverSlot {
  std::mutex lock;
  std::shared_ptr<Channel> receiver;
};

// One manager's slots. Channels of message kinds that the managers bring
// (proxy commands, model-start and connection actions) join here with them.
struct ManagerSlots {
  TaskSlot task;
  ReceiverSlot<ResyncChannel> resync;
  ReceiverSlot<PeerModerationChannel> moderation;
};

enum class ManagerKind { cluster, swarm };

// What a started manager receives: its inputs and the shared handles.
struct ManagerInputs {
  std::string peer_id;
  std::string lobby_host;
  ClientConfig config;  // snapshot at the start; the manager keeps its memberships current
  std::shared_ptr<AppState> state;
  std::shared_ptr<ResyncChannel> resync;
  std::shared_ptr<PeerModerationChannel> moderation;
};

// A manager's loop. Empty while the manager is not part of the program: its
// starter then never takes the receivers.
using ManagerBody = std::function<boost::asio::awaitable<void>(ManagerInputs)>;

// Whether the configuration lets this manager run: a peer id, setup complete,
// and a p2p mode that includes it.
bool manager_allowed(ManagerKind kind, const ClientConfig& config);

// Starts the manager when it may run and has not been started: takes its
// receivers (putting back those taken when one is missing), spawns the body
// and stores its handle in the task slot. True when a task was spawned.
bool start_manager(ManagerKind kind, ManagerSlots& slots, const std::shared_ptr<AppState>& state,
                   const ManagerBody& body, const boost::asio::any_io_executor& executor);

}  // namespace zurera
