#include "lobby_session/session_keeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lobby_session/advertisement.hpp"
#include "lobby_session/cluster_status.hpp"
#include "lobby_session/lobby_connect.hpp"
#include "lobby_session/session_loop.hpp"
#include "network/offer_board.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using boost::system::error_code;

std::chrono::milliseconds next_restart_delay(std::chrono::milliseconds previous, bool was_registered,
                                             const KeeperSettings& settings) {
  if (was_registered || previous.count() <= 0) return std::min(settings.restart_first, settings.restart_cap);
  return previous >= settings.restart_cap / 2 ? settings.restart_cap : previous * 2;
}

bool LobbySessions::send_connection_action(ConnectionAction action) {
  std::lock_guard lock(mutex_);
  if (!action.cluster_id) return false;
  auto it = entries_.find(*action.cluster_id);
  return it != entries_.end() && it->second.connection_actions->try_send(error_code{}, std::move(action));
}

bool LobbySessions::send_model_start_action(ModelStartAction action) {
  std::lock_guard lock(mutex_);
  if (!action.cluster_id) return false;
  auto it = entries_.find(*action.cluster_id);
  return it != entries_.end() && it->second.model_start_actions->try_send(error_code{}, std::move(action));
}

bool LobbySessions::send_proxy_command(ProxyCommand& command) {
  std::lock_guard lock(mutex_);
  auto it = command.cluster_id ? entries_.find(command.cluster_id->str()) : entries_.begin();
  if (it == entries_.end()) return false;
  // try_send takes its argument only when it succeeds: a copy shares the reply's sending end.
  if (!it->second.proxy_commands->try_send(error_code{}, command)) return false;
  command.reply.reset();
  return true;
}

void LobbySessions::send_moderation_action(const ModerationAction& action) {
  std::lock_guard lock(mutex_);
  for (auto& [cluster_id, entry] : entries_) {
    if (entry.moderation_actions->try_send(error_code{}, action) &&
        action.kind == ModerationAction::Kind::report) {
      return;
    }
  }
}

namespace {

// Usage reports through whatever session of the cluster is open when they are sent.
class ClusterSink : public LobbySocketSink {
 public:
  ClusterSink(std::weak_ptr<LobbySessions> sessions, std::string cluster_id)
      : sessions_(std::move(sessions)), cluster_id_(std::move(cluster_id)) {}

  asio::awaitable<Result<void>> send_text(std::string frame) override {
    auto sessions = sessions_.lock();
    auto session = sessions ? sessions->session(cluster_id_) : nullptr;
    if (!session) co_return fail("write: connection closed");
    co_return co_await session->send_text(std::move(frame));
  }

 private:
  std::weak_ptr<LobbySessions> sessions_;
  std::string cluster_id_;
};

}  // namespace

std::shared_ptr<LobbySocketSink> LobbySessions::sink(const std::string& cluster_id) {
  return std::make_shared<ClusterSink>(weak_from_this(), cluster_id);
}

std::vector<std::string> LobbySessions::open_clusters() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [cluster_id, entry] : entries_) {
    if (!entry.session.expired()) out.push_back(cluster_id);
  }
  return out;
}

std::shared_ptr<LobbySession> LobbySessions::session(const std::string& cluster_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(cluster_id);
  return it == entries_.end() ? nullptr : it->second.session.lock();
}

void LobbySessions::open(const std::string& cluster_id, const std::shared_ptr<LobbySession>& session,
                         const SessionChannels& channels) {
  std::lock_guard lock(mutex_);
  entries_[cluster_id] = Entry{session, channels.connection_actions, channels.model_start_actions,
                               channels.moderation_actions, channels.proxy_commands};
}

void LobbySessions::close(const std::string& cluster_id, const std::shared_ptr<LobbySession>& session) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(cluster_id);
  if (it != entries_.end() && it->second.session.lock() == session) entries_.erase(it);
}

namespace {

using platform::tasks::TaskHandle;
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

// The request that a cluster's session task end by leaving: asked once, by
// the keeper; the task sees it between sessions, and the session that is
// open when it comes leaves at once (through the hook the task sets).
class Departure {
 public:
  explicit Departure(const asio::any_io_executor& executor) : signal_(std::make_shared<Signal>(executor)) {}

  void ask() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (asked_) return;
      asked_ = true;
      hook = std::move(hook_);
    }
    signal_->close();
    if (hook) hook();
  }
  bool asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Runs when the departure is asked (at once when it already was).
  void set_hook(std::function<void()> hook) {
    {
      std::lock_guard lock(mutex_);
      if (!asked_) {
        hook_ = std::move(hook);
        return;
      }
    }
    hook();
  }
  void clear_hook() {
    std::lock_guard lock(mutex_);
    hook_ = nullptr;
  }
  // A pause between sessions, ended early by the departure.
  asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await asio::experimental::make_parallel_group(signal_->async_receive(asio::deferred),
                                                     timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  }

 private:
  mutable std::mutex mutex_;
  bool asked_ = false;
  std::function<void()> hook_;
  std::shared_ptr<Signal> signal_;
};

// Whether the task ended before the deadline (it is not asked to stop).
asio::awaitable<bool> ended_by(TaskHandle handle, std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, handle.wait(), asio::deferred),
                                                   timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  co_return handle.finished();
}

// A departing session task that has not ended within the bound is cut.
asio::awaitable<void> cut_after(TaskHandle handle, std::chrono::milliseconds bound) {
  const bool ended = co_await ended_by(handle, std::chrono::steady_clock::now() + bound);
  if (!ended) handle.request_stop();
}

asio::awaitable<void> close_direct_sessions(std::shared_ptr<DirectSessions> direct) {
  co_await direct->close_all();
}

asio::awaitable<void> leave_session(std::shared_ptr<LobbySession> session) {
  co_await leave_lobby(*session);
}

// The cluster's direct sessions, handed from one lobby session to the next
// and closed when the task ends (also when it is cut).
class DirectSessionsHold {
 public:
  explicit DirectSessionsHold(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  DirectSessionsHold(const DirectSessionsHold&) = delete;
  DirectSessionsHold& operator=(const DirectSessionsHold&) = delete;
  ~DirectSessionsHold() {
    if (direct_ && !closed_) {
      platform::runtime::spawn(executor_, "close direct sessions", close_direct_sessions(direct_));
    }
  }

  void attach(const std::shared_ptr<LobbySession>& lobby) {
    if (!direct_ && lobby->context->make_direct_sessions) {
      direct_ = lobby->context->make_direct_sessions(lobby, executor_);
    } else if (direct_) {
      direct_->adopt(lobby);
    }
    lobby->direct_sessions = direct_;
  }
  asio::awaitable<void> close() {
    if (direct_) co_await direct_->close_all();
    closed_ = true;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<DirectSessions> direct_;
  bool closed_ = false;
};

// Ends a session's channels and takes it off the table, also when the task is cut.
struct OpenSession {
  OpenSession(std::shared_ptr<LobbySessions> s, std::string id, std::shared_ptr<LobbySession> open,
              const asio::any_io_executor& executor)
      : sessions(std::move(s)), cluster_id(std::move(id)), session(std::move(open)), channels(executor) {
    sessions->open(cluster_id, session, channels);
  }
  OpenSession(const OpenSession&) = delete;
  OpenSession& operator=(const OpenSession&) = delete;
  std::shared_ptr<LobbySessions> sessions;
  std::string cluster_id;
  std::shared_ptr<LobbySession> session;
  SessionChannels channels;
  ~OpenSession() {
    channels.close();
    sessions->close(cluster_id, session);
  }
};

// A stopped cluster leaves nothing behind: its link, its models (the network
// catalogue is rebuilt without them) and its connection records go.
void forget_cluster(LobbySessionContext& context, const std::string& cluster_id) {
  context.lobby_links->forget(cluster_id);
  context.network_models->erase_models(NetworkKind::cluster, cluster_id);
  rebuild_network_catalog(*context.network_models, context.publish_network_catalog);
  context.connections->with([&](ConnectionTable& table) {
    std::erase_if(table, [&](const auto& entry) { return entry.second.cluster_id == cluster_id; });
  });
}

asio::awaitable<void> keep_cluster_session(SessionTarget target, std::shared_ptr<LobbySessionContext> context,
                                           std::shared_ptr<LobbySessions> sessions, KeeperSettings settings,
                                           std::shared_ptr<Departure> departure,
                                           std::optional<TaskHandle> predecessor) {
  const auto executor = co_await asio::this_coro::executor;
  // The cluster's session before this one ends first: what it does as it
  // ends (the cluster shown disconnected, its models forgotten) must not
  // undo what this one shows.
  if (predecessor) co_await predecessor->wait();
  DirectSessionsHold direct(executor);
  std::chrono::milliseconds delay{0};
  while (!departure->asked()) {
    if (delay.count() > 0) co_await departure->pause(delay);
    if (departure->asked()) break;
    bool registered = false;
    auto session = co_await connect_lobby_websocket(target, context);
    if (!session) {
      console::err("Failed to connect cluster " + target.cluster_id + ": " + session.error());
      context->lobby_links->set_error(target.cluster_id, session.error());
      rebuild_cluster_statuses(*context);
    } else {
      OpenSession open(sessions, target.cluster_id, *session, executor);
      direct.attach(open.session);
      // Asked to leave while this session is open: it leaves at once.
      departure->set_hook([executor, weak = std::weak_ptr<LobbySession>(open.session)] {
        if (auto held = weak.lock())
          platform::runtime::spawn(executor, "lobby departure", leave_session(held));
      });
      co_await run_lobby_session(open.session, open.channels);
      departure->clear_hook();
      registered = open.session->registered;
      co_await open.session->close();
    }
    if (departure->asked()) break;
    delay = next_restart_delay(delay, registered, settings);
    console::out("⏳ Lobby session of cluster " + target.cluster_id + " restarts in " +
                 std::to_string(delay.count()) + " ms");
  }
  co_await direct.close();
  // Whatever the ended session's own messages wrote while it left goes too.
  forget_cluster(*context, target.cluster_id);
}

struct Running {
  SessionTarget target;
  TaskHandle handle;
  std::shared_ptr<Departure> departure;
};

// Asks every session task to stop when the keeper goes (stopped or not).
struct RunningSessions {
  std::map<std::string, Running> tasks;
  // Tasks of clusters that are leaving, until they have ended: a new task of
  // the same cluster starts after its predecessor.
  std::map<std::string, TaskHandle> departing;
  ~RunningSessions() {
    for (auto& [cluster_id, running] : tasks) running.handle.request_stop();
  }
};

void reconcile(RunningSessions& running, const std::shared_ptr<LobbySessionContext>& context,
               const std::shared_ptr<LobbySessions>& sessions, const KeeperSettings& settings,
               const asio::any_io_executor& executor, bool resynced) {
  const ClientConfig config = context->config->snapshot();
  const std::string peer_id = config.peer_id.value_or("");
  std::map<std::string, SessionTarget> wanted;
  if (!platform::core::is_blank(peer_id)) {
    for (const auto& membership : config.clusters) {
      if (!membership.connected.value_or(true) || wanted.contains(membership.cluster_id)) continue;
      wanted[membership.cluster_id] =
          SessionTarget{peer_id, membership.cluster_id, config.lobby_host, membership.name};
    }
  }
  std::erase_if(running.departing, [](const auto& entry) { return entry.second.finished(); });
  for (auto it = running.tasks.begin(); it != running.tasks.end();) {
    auto want = wanted.find(it->first);
    const bool same = want != wanted.end() && want->second.peer_id == it->second.target.peer_id &&
                      want->second.lobby_address == it->second.target.lobby_address;
    if (same && !it->second.handle.finished()) {
      if (resynced) {
        // A change a resync brings (maintenance, pause, the catalogue)
        // reaches the lobby without waiting for the session's next tick.
        if (auto session = sessions->session(it->first)) {
          platform::runtime::spawn(session->strand, "lobby advertisement",
                                   advertise_when_registered(session));
        }
      }
      ++it;
      continue;
    }
    it->second.departure->ask();
    platform::runtime::spawn(executor, "lobby session departure",
                             cut_after(it->second.handle, settings.departure_bound));
    forget_cluster(*context, it->first);
    // Offers and model starts wait for an answer only while the cluster is
    // still joined and connected; a restarted session keeps them.
    if (want == wanted.end() && context->offers)
      context->offers->drop_network(NetworkRef::cluster(it->first));
    running.departing.insert_or_assign(it->first, it->second.handle);
    it = running.tasks.erase(it);
  }
  for (auto& [cluster_id, target] : wanted) {
    if (running.tasks.contains(cluster_id)) continue;
    std::optional<TaskHandle> predecessor;
    if (auto found = running.departing.find(cluster_id); found != running.departing.end()) {
      predecessor = found->second;
    }
    auto departure = std::make_shared<Departure>(executor);
    auto handle = platform::tasks::spawn_stoppable(
        executor, "lobby session " + cluster_id,
        keep_cluster_session(target, context, sessions, settings, departure, std::move(predecessor)));
    running.tasks.emplace(cluster_id, Running{target, std::move(handle), departure});
  }
}

// The keeper is stopped: every session leaves, and the keeper waits for them
// (each within the departure bound, after which it is cut).
asio::awaitable<void> leave_all(RunningSessions& running, std::chrono::milliseconds bound) {
  for (auto& [cluster_id, task] : running.tasks) task.departure->ask();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (auto& [cluster_id, task] : running.tasks) {
    const bool ended = co_await ended_by(task.handle, deadline);
    if (!ended) task.handle.request_stop();
  }
}

}  // namespace

asio::awaitable<void> run_lobby_sessions(std::shared_ptr<LobbySessionContext> context,
                                         std::shared_ptr<LobbySessions> sessions,
                                         std::shared_ptr<ResyncChannel> resync, KeeperSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  RunningSessions running;
  asio::steady_timer timer(executor);
  bool resynced = false;
  // A stop cancels the wait it finds the keeper in (or what it awaits then):
  // the keeper leaves its loop and lets its sessions leave.
  try {
    for (;;) {
      reconcile(running, context, sessions, settings, executor, resynced);
      // Every pass (each resync and each tick) rebuilds the status rows and the
      // connection list, so neither goes stale when no event reached them.
      rebuild_cluster_statuses(*context);
      if (context->refresh_connections) {
        auto refresh = context->refresh_connections;
        co_await refresh();
      }
      timer.expires_after(settings.check_period);
      resynced = false;
      if (resync) {
        auto woke = co_await (resync->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        resynced = woke.index() == 0 && !std::get<0>(std::get<0>(woke));
        // A closed channel has no sender left: the timer alone wakes the keeper.
        if (woke.index() == 0 && std::get<0>(std::get<0>(woke))) resync.reset();
      } else {
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
    }
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await leave_all(running, settings.departure_bound);
}

}  // namespace zurera
