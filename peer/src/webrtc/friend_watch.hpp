#pragma once
// Notices a friend that vanished while this peer borrows its models.
//
// A session to a friend that vanished without a word (its process crashed or
// was killed, its machine lost power) looks open until the data channel's
// silence time-out, which must be long: a busy machine or a paused process
// is silent for a while too, and keeps its running replies. The lobby sees
// the vanishing at once: the friend's socket closed, and it takes the
// friend's models out of the cluster's list. That alone proves nothing (a
// friend that pauses, or whose own link to the lobby dropped, withdraws its
// models as well and goes on serving), so each friend that lends this peer a
// model whose provider count fell is asked over its session whether it is
// still there. Silence for the probe's bound ends its session (it may only be
// stalled, but a friend that cannot answer in that time cannot serve either):
// the requests in flight on it fail saying what was seen, and the next
// request asks the lobby and offers a new session (to the friend's new
// process, when it came back). While a friend is in doubt, requests for it
// wait for the verdict rather than ride a session that may be dead.
//
// Lives on the executor of the cluster's direct sessions (serial).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/webrtc/data_channel.hpp"

namespace zurera {

// How long a friend in doubt has to answer over its session (of this peer's
// own running time). A live friend answers in milliseconds; the bound leaves
// room for a loaded machine and still tells its friends within seconds.
inline constexpr std::chrono::milliseconds kFriendProbeBound{3000};

// Model name → how many providers the lobby lists for it.
using ProviderCounts = std::unordered_map<std::string, std::uint64_t>;
// Friend (peer id) → the models this peer borrows from it over the session it offered.
using BorrowedModels = std::unordered_map<std::string, std::set<std::string>>;

// The provider counts of the lobby's list: "_peer_count" when it is a
// non-negative integer, else 1; entries without a text name are left out.
ProviderCounts provider_counts(const std::vector<nlohmann::json>& models);
// The friends that lend a borrowed model whose count fell from `before` to
// `after` (a model missing from `after` counts 0; one missing from `before`
// is new and fell from nothing), in peer id order.
std::vector<std::string> fallen_friends(const ProviderCounts& before, const ProviderCounts& after,
                                        const BorrowedModels& borrowed);

class FriendWatch : public std::enable_shared_from_this<FriendWatch> {
 public:
  struct Hooks {
    // The open channel of the session this peer offered the friend; none when there is none.
    std::function<std::shared_ptr<platform::webrtc::DataChannel>(const std::string& peer_id)> channel_of;
    // Ends the friend's session: its requests in flight fail with the error
    // text, and the next request offers a new session. A plain function that
    // returns a coroutine's task.
    std::function<boost::asio::awaitable<void>(std::string peer_id, std::string error)> end_session;
  };

  FriendWatch(boost::asio::any_io_executor executor, Hooks hooks,
              std::chrono::milliseconds probe_bound = kFriendProbeBound);

  // The lobby's new list of the cluster's models: every friend among
  // `borrowed` whose borrowed model lost a provider is asked at once.
  void listed(const std::vector<nlohmann::json>& models, const BorrowedModels& borrowed);
  // How many providers of the model the lobby's last list named.
  std::uint64_t providers_listed(const std::string& model) const;
  // Whether the friend is being asked right now.
  bool in_doubt(const std::string& peer_id) const;
  // Returns once the friend is not in doubt (the probe's bound bounds the wait).
  boost::asio::awaitable<void> settled(std::string peer_id);

 private:
  // Spawned: holds the watch (keep) for as long as it runs.
  boost::asio::awaitable<void> ask(std::shared_ptr<FriendWatch> keep, std::string peer_id,
                                   std::shared_ptr<platform::webrtc::DataChannel> channel);
  void settle(const std::string& peer_id);

  boost::asio::any_io_executor executor_;
  Hooks hooks_;
  std::chrono::milliseconds probe_bound_;
  ProviderCounts counts_;
  bool listed_before_ = false;
  // Friends in doubt; each timer wakes the requests that wait for the verdict.
  std::unordered_map<std::string, std::shared_ptr<boost::asio::steady_timer>> doubts_;
};

}  // namespace zurera
