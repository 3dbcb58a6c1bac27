#pragma once
// The two long-lived managers (cluster, swarm) and how they are started: each
// has a task slot holding its running task and receiver slots holding the
// receiving ends of its input channels until a start hands them over. Each
// manager runs at most once per process; a start that finds it running, or
// its inputs already handed out, changes nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "peer_core/app_state.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera {

using platform::tasks::TaskHandle;

// The running manager's handle. Its lock is its own; the members below it
// do the locked reads and changes.
class TaskSlot {
 public:
  bool empty() const {
    std::lock_guard lock(mutex_);
    return !handle;
  }
  void fill(TaskHandle started) {
    std::lock_guard lock(mutex_);
    handle = std::move(started);
  }
  // Empties the slot and returns what it held.
  std::optional<TaskHandle> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(handle, std::nullopt);
  }

  // Touch it directly only while nothing else holds the slot (a test's set-up).
  std::optional<TaskHandle> handle;

 private:
  mutable std::mutex mutex_;
};

// The receiving end of a manager's input channel until a start takes it.
template <typename Channel>
class ReceiverSlot {
 public:
  std::shared_ptr<Channel> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(receiver, nullptr);
  }
  // Puts a taken receiver back (nothing for none).
  void put_back(std::shared_ptr<Channel> taken) {
    if (!taken) return;
    std::lock_guard lock(mutex_);
    receiver = std::move(taken);
  }

  // Touch it directly only while nothing else holds the slot (the start-up,
  // a test's set-up).
  std::shared_ptr<Channel> receiver;

 private:
  std::mutex mutex_;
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
// receivers (putting back those taken when one is missing), spawns the body as
// a stoppable task and stores its handle in the task slot. The handle when a
// task was spawned.
std::optional<TaskHandle> start_manager(ManagerKind kind, ManagerSlots& slots,
                                        const std::shared_ptr<AppState>& state, const ManagerBody& body,
                                        const boost::asio::any_io_executor& executor);

}  // namespace zurera
