#include "peer_core/manager_slots.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/spawn.hpp"

namespace zurera {

namespace asio = boost::asio;

TaskHandle::TaskHandle(const asio::any_io_executor& executor) : ended_(std::make_shared<Signal>(executor, 1)) {}

void TaskHandle::finish() { ended_->close(); }

bool TaskHandle::finished() const { return !ended_->is_open(); }

asio::awaitable<void> TaskHandle::wait() const {
  // Nothing is ever sent: the receive completes when finish() closes the channel.
  auto signal = ended_;
  co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
}

bool manager_allowed(ManagerKind kind, const ClientConfig& config) {
  if (!config.peer_id || config.peer_id->empty() || !config.setup_complete) return false;
  if (kind == ManagerKind::swarm) return config.p2p_mode != NetworkScope::cluster;
  return config.p2p_mode != NetworkScope::swarm;
}

namespace {

template <typename Channel>
std::shared_ptr<Channel> take(ReceiverSlot<Channel>& slot) {
  std::lock_guard guard(slot.lock);
  return std::exchange(slot.receiver, nullptr);
}

template <typename Channel>
void put_back(ReceiverSlot<Channel>& slot, std::shared_ptr<Channel> receiver) {
  if (!receiver) return;
  std::lock_guard guard(slot.lock);
  slot.receiver = std::move(receiver);
}

asio::awaitable<void> run_and_finish(ManagerBody body, ManagerInputs inputs, TaskHandle handle) {
  struct Finish {
    TaskHandle& handle;
    ~Finish() { handle.finish(); }
  } finish{handle};
  co_await body(std::move(inputs));
}

}  // namespace

bool start_manager(ManagerKind kind, ManagerSlots& slots, const std::shared_ptr<AppState>& state,
                   const ManagerBody& body, const asio::any_io_executor& executor) {
  if (!body) return false;
  {
    std::lock_guard guard(slots.task.lock);
    if (slots.task.handle) return false;
  }
  ClientConfig snapshot;
  {
    std::shared_lock guard(state->config->lock);
    snapshot = state->config->config;
  }
  if (!manager_allowed(kind, snapshot)) return false;

  auto resync = take(slots.resync);
  auto moderation = resync ? take(slots.moderation) : nullptr;
  if (!resync || !moderation) {
    put_back(slots.resync, std::move(resync));
    put_back(slots.moderation, std::move(moderation));
    return false;
  }

  ManagerInputs inputs{.peer_id = snapshot.peer_id.value_or(""),
                       .lobby_host = snapshot.lobby_host,
                       .config = std::move(snapshot),
                       .state = state,
                       .resync = std::move(resync),
                       .moderation = std::move(moderation)};
  TaskHandle handle(executor);
  platform::runtime::spawn(executor, kind == ManagerKind::cluster ? "cluster manager" : "swarm manager",
                           run_and_finish(body, std::move(inputs), handle));
  std::lock_guard guard(slots.task.lock);
  slots.task.handle = std::move(handle);
  return true;
}

}  // namespace zurera
