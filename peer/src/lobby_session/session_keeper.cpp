#include "lobby_session/session_keeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> close_direct_sessions(std::shared_ptr<LobbySession> session) {
  co_await session->direct_sessions->close_all();
}

// Ends a session's channels and takes it off the table, also when the task is
// stopped; its direct sessions are closed (a stopped session's loop may not
// get to close them), so their peers see the channels go at once.
struct OpenSession {
  OpenSession(std::shared_ptr<LobbySessions> s, std::string id, std::shared_ptr<LobbySession> open,
              const asio::any_io_executor& executor)
      : sessions(std::move(s)),
        cluster_id(std::move(id)),
        session(std::move(open)),
        channels(executor),
        executor(executor) {
    sessions->open(cluster_id, session, channels);
  }
  OpenSession(const OpenSession&) = delete;
  OpenSession& operator=(const OpenSession&) = delete;
  std::shared_ptr<LobbySessions> sessions;
  std::string cluster_id;
  std::shared_ptr<LobbySession> session;
  SessionChannels channels;
  asio::any_io_executor executor;
  ~OpenSession() {
    channels.close();
    sessions->close(cluster_id, session);
    if (session->direct_sessions) {
      platform::runtime::spawn(executor, "close direct sessions", close_direct_sessions(session));
    }
  }
};

asio::awaitable<void> keep_cluster_session(SessionTarget target, std::shared_ptr<LobbySessionContext> context,
                                           std::shared_ptr<LobbySessions> sessions, KeeperSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (delay.count() > 0) co_await pause(delay);
    bool registered = false;
    auto session = co_await connect_lobby_websocket(target, context);
    if (!session) {
      console::err("Failed to connect cluster " + target.cluster_id + ": " + session.error());
      context->lobby_links->set_error(target.cluster_id, session.error());
      rebuild_cluster_statuses(*context);
    } else {
      OpenSession open(sessions, target.cluster_id, *session, executor);
      co_await run_lobby_session(open.session, open.channels);
      registered = open.session->registered;
      co_await open.session->close();
    }
    delay = next_restart_delay(delay, registered, settings);
    console::out("⏳ Lobby session of cluster " + target.cluster_id + " restarts in " +
                 std::to_string(delay.count()) + " ms");
  }
}

struct Running {
  SessionTarget target;
  platform::tasks::TaskHandle handle;
};

// Asks every session task to stop when the keeper goes (stopped or not).
struct RunningSessions {
  std::map<std::string, Running> tasks;
  ~RunningSessions() {
    for (auto& [cluster_id, running] : tasks) running.handle.request_stop();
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

void reconcile(RunningSessions& running, const std::shared_ptr<LobbySessionContext>& context,
               const std::shared_ptr<LobbySessions>& sessions, const KeeperSettings& settings,
               const asio::any_io_executor& executor) {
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
  for (auto it = running.tasks.begin(); it != running.tasks.end();) {
    auto want = wanted.find(it->first);
    const bool same = want != wanted.end() && want->second.peer_id == it->second.target.peer_id &&
                      want->second.lobby_address == it->second.target.lobby_address;
    if (same && !it->second.handle.finished()) {
      ++it;
      continue;
    }
    it->second.handle.request_stop();
    forget_cluster(*context, it->first);
    // Offers and model starts wait for an answer only while the cluster is
    // still joined and connected; a restarted session keeps them.
    if (want == wanted.end() && context->offers)
      context->offers->drop_network(NetworkRef::cluster(it->first));
    it = running.tasks.erase(it);
  }
  for (auto& [cluster_id, target] : wanted) {
    if (running.tasks.contains(cluster_id)) continue;
    auto handle = platform::tasks::spawn_stoppable(executor, "lobby session " + cluster_id,
                                                   keep_cluster_session(target, context, sessions, settings));
    running.tasks.emplace(cluster_id, Running{target, std::move(handle)});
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
  for (;;) {
    reconcile(running, context, sessions, settings, executor);
    // Every pass (each resync and each tick) rebuilds the status rows and the
    // connection list, so neither goes stale when no event reached them.
    rebuild_cluster_statuses(*context);
    if (context->refresh_connections) {
      auto refresh = context->refresh_connections;
      co_await refresh();
    }
    timer.expires_after(settings.check_period);
    if (resync) {
      auto woke = co_await (resync->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // A closed channel has no sender left: the timer alone wakes the keeper.
      if (woke.index() == 0 && std::get<0>(std::get<0>(woke))) resync.reset();
    } else {
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace zurera
