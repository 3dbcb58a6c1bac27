/*
 * Starts a manager from its slots, at most once. start_manager checks one snapshot of the
 * configuration with manager_allowed, claims both receivers and moves them with that snapshot into
 * the spawned body. A successful start does not return the receivers, so a later one finds none
 * even after the task slot was emptied.
 */
#include "peer_core/manager_slots.hpp"

#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

namespace asio = boost::asio;

bool manager_allowed(ManagerKind kind, const ClientConfig& config) {
  if (!config.peer_id || config.peer_id->empty() || !config.setup_complete) return false;
  // Each kind is ruled out only by the other's mode: a mode that is neither cluster nor swarm lets
  // both run.
  if (kind == ManagerKind::swarm) return config.p2p_mode != NetworkScope::cluster;
  return config.p2p_mode != NetworkScope::swarm;
}

namespace {

// The body is held by the frame: a lambda coroutine's captures live in the
// function object, which must outlive the run.
asio::awaitable<void> run_manager(ManagerBody body, ManagerInputs inputs) {
  co_await body(std::move(inputs));
}

}  // namespace

std::optional<TaskHandle> start_manager(ManagerKind kind, ManagerSlots& slots,
                                        const std::shared_ptr<AppState>& state, const ManagerBody& body,
                                        const asio::any_io_executor& executor) {
  if (!body || !slots.task.empty()) return std::nullopt;
  ClientConfig snapshot = state->config->snapshot();
  if (!manager_allowed(kind, snapshot)) return std::nullopt;

  auto resync = slots.resync.take();
  // Moderation stays in its slot when resync is missing, and put_back ignores a null, so a refused
  // start leaves both slots as it found them.
  auto moderation = resync ? slots.moderation.take() : nullptr;
  if (!resync || !moderation) {
    slots.resync.put_back(std::move(resync));
    slots.moderation.put_back(std::move(moderation));
    return std::nullopt;
  }

  // Members are initialised in this order: peer_id and lobby_host are copied out before config
  // moves the snapshot away.
  ManagerInputs inputs{.peer_id = snapshot.peer_id.value_or(""),
                       .lobby_host = snapshot.lobby_host,
                       .config = std::move(snapshot),
                       .state = state,
                       .resync = std::move(resync),
                       .moderation = std::move(moderation)};
  const char* name = kind == ManagerKind::cluster ? "cluster manager" : "swarm manager";
  auto handle = platform::tasks::spawn_stoppable(executor, name, run_manager(body, std::move(inputs)));
  slots.task.fill(handle);
  return handle;
}

}  // namespace zurera
