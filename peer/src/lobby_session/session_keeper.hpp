#pragma once
// Keeps one lobby session open for every joined and connected cluster: opens
// it, runs its loop, and after it ends opens a new one after a pause that
// doubles while sessions keep failing (bounded by a cap) and starts again
// from the first pause once a session was registered. The cluster's direct
// WebRTC sessions pass from one lobby session to the next: a dropped link to
// the lobby does not cut the requests on them.
//
// The session of a cluster that is left or switched off, and every session
// when the keeper is stopped, leaves: it tells its lobby that it lends
// nothing there any more (an advertisement of no models), closes its socket
// and its direct sessions, within a bound after which its task is cut. A
// session started again for the same cluster (its peer id or lobby address
// changed) waits until its predecessor has ended. The table of running
// sessions is how the rest of the peer core reaches them.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lobby/lobby_socket_sink.hpp"
#include "lobby_session/lobby_session.hpp"
#include "lobby_session/session_limits.hpp"
#include "network/manager_resync.hpp"

namespace zurera {

struct KeeperSettings {
  std::chrono::milliseconds restart_first = kSessionRestartFirst;
  std::chrono::milliseconds restart_cap = kSessionRestartCap;
  // How often ended sessions are looked for without a resync.
  std::chrono::milliseconds check_period = std::chrono::seconds(15);
  // How long a stopped session may take to leave before its task is cut.
  std::chrono::milliseconds departure_bound = kLobbyDepartureBound;
};

// The pause before the next session of a cluster: the first pause after a
// registered session (or the first attempt's failure), else the previous
// pause doubled, never above the cap.
std::chrono::milliseconds next_restart_delay(std::chrono::milliseconds previous, bool was_registered,
                                             const KeeperSettings& settings);

class LobbySessions : public std::enable_shared_from_this<LobbySessions> {
 public:
  // Held by a shared pointer (sink() hands out weak references).
  // Queue an action for the session of its cluster, without waiting. False
  // when no session of that cluster runs or its queue is full.
  bool send_connection_action(ConnectionAction action);
  bool send_model_start_action(ModelStartAction action);
  // A proxy command for the session of its cluster (the first open session
  // when it names none). False when there is none or its queue is full; the
  // command is then given back untouched.
  bool send_proxy_command(ProxyCommand& command);
  // A block goes to every running session, a report to one of them.
  void send_moderation_action(const ModerationAction& action);

  // The running session of a cluster as a sink for usage reports; its sends
  // fail while the cluster has no session.
  std::shared_ptr<LobbySocketSink> sink(const std::string& cluster_id);

  // Clusters whose session is open right now.
  std::vector<std::string> open_clusters() const;
  // The open session of a cluster, if any.
  std::shared_ptr<LobbySession> session(const std::string& cluster_id) const;

  // The keeper's side.
  void open(const std::string& cluster_id, const std::shared_ptr<LobbySession>& session,
            const SessionChannels& channels);
  void close(const std::string& cluster_id, const std::shared_ptr<LobbySession>& session);

 private:
  struct Entry {
    std::weak_ptr<LobbySession> session;
    std::shared_ptr<ActionChannel<ConnectionAction>> connection_actions;
    std::shared_ptr<ActionChannel<ModelStartAction>> model_start_actions;
    std::shared_ptr<ActionChannel<ModerationAction>> moderation_actions;
    std::shared_ptr<ActionChannel<ProxyCommand>> proxy_commands;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Runs until stopped; stopping it makes every session it started leave (each
// within the departure bound).
boost::asio::awaitable<void> run_lobby_sessions(std::shared_ptr<LobbySessionContext> context,
                                                std::shared_ptr<LobbySessions> sessions,
                                                std::shared_ptr<ResyncChannel> resync,
                                                KeeperSettings settings);

}  // namespace zurera
