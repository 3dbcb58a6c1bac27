/*
 * Notices when the lobby's list shows fewer providers for a model and asks the friends it is
 * borrowed from, over their open channels, whether they are still there. Each listing is compared
 * with the previous one; a suspected friend stays in doubts_ until its probe is answered or its
 * session has been ended. Callers can check for a doubt or wait until it is settled. The shared
 * maps have no lock, so calls and the spawned questions must not run concurrently.
 */
#include "webrtc/friend_watch.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/console.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

// Entries of the same name add up, and a missing, non-integer or negative _peer_count counts as
// one provider: an entry with 2 and another without a count give 3.
ProviderCounts provider_counts(const std::vector<nlohmann::json>& models) {
  ProviderCounts counts;
  for (const auto& entry : models) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    std::uint64_t count = 1;
    if (auto peers = entry.find("_peer_count"); peers != entry.end() && peers->is_number_integer()) {
      if (peers->is_number_unsigned() || peers->get<std::int64_t>() >= 0) count = peers->get<std::uint64_t>();
    }
    counts[name->get<std::string>()] += count;
  }
  return counts;
}

// Counts do not tell who left, so every friend lending a model whose count fell is returned: a
// drop from 2 to 1 suspects both lenders. A model missing from a list counts as 0, so one that
// vanished has fallen and a new one has not.
std::vector<std::string> fallen_friends(const ProviderCounts& before, const ProviderCounts& after,
                                        const BorrowedModels& borrowed) {
  auto count_in = [](const ProviderCounts& counts, const std::string& model) -> std::uint64_t {
    auto found = counts.find(model);
    return found == counts.end() ? 0 : found->second;
  };
  std::vector<std::string> friends;
  for (const auto& [peer_id, models] : borrowed) {
    const bool fell = std::any_of(models.begin(), models.end(), [&](const std::string& model) {
      return count_in(after, model) < count_in(before, model);
    });
    if (fell) friends.push_back(peer_id);
  }
  std::sort(friends.begin(), friends.end());
  return friends;
}

namespace {

// "3 s" for whole seconds, else "2500 ms".
std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

}  // namespace

FriendWatch::FriendWatch(asio::any_io_executor executor, Hooks hooks, std::chrono::milliseconds probe_bound)
    : executor_(std::move(executor)), hooks_(std::move(hooks)), probe_bound_(probe_bound) {}

void FriendWatch::listed(const std::vector<nlohmann::json>& models, const BorrowedModels& borrowed) {
  ProviderCounts counts = provider_counts(models);
  std::vector<std::string> fallen;
  // The first listing has nothing to be compared with and only sets the baseline.
  if (listed_before_) fallen = fallen_friends(counts_, counts, borrowed);
  counts_ = std::move(counts);
  listed_before_ = true;
  for (auto& peer_id : fallen) {
    // A friend already in doubt is not asked a second time while its question runs.
    if (doubts_.contains(peer_id) || !hooks_.channel_of) continue;
    auto channel = hooks_.channel_of(peer_id);
    if (!channel) continue;
    auto wake = std::make_shared<asio::steady_timer>(executor_);
    // The timer serves as a signal: it is set never to expire in practice, and settle() wakes its
    // waiters by cancelling it.
    wake->expires_at(asio::steady_timer::time_point::max());
    // Entered before the question is spawned, so in_doubt() and settled() see the doubt at once.
    doubts_.emplace(peer_id, std::move(wake));
    platform::runtime::spawn(executor_, "friend watch", ask(shared_from_this(), peer_id, std::move(channel)));
  }
}

std::uint64_t FriendWatch::providers_listed(const std::string& model) const {
  auto found = counts_.find(model);
  return found == counts_.end() ? 0 : found->second;
}

bool FriendWatch::in_doubt(const std::string& peer_id) const {
  return doubts_.contains(peer_id);
}

asio::awaitable<void> FriendWatch::settled(std::string peer_id) {
  for (;;) {
    auto found = doubts_.find(peer_id);
    if (found == doubts_.end()) co_return;
    // This copy keeps the timer alive while waiting, as settle() drops the map's own reference.
    // The loop then looks again, because a new doubt about the same friend may have begun
    // meanwhile.
    auto wake = found->second;
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void FriendWatch::settle(const std::string& peer_id) {
  auto found = doubts_.find(peer_id);
  if (found == doubts_.end()) return;
  auto wake = std::move(found->second);
  // Erased before the cancel, so a woken waiter does not find the doubt that just ended.
  doubts_.erase(found);
  wake->cancel();
}

// The keep parameter holds the watch alive across the awaits, even if its other owners let go.
asio::awaitable<void> FriendWatch::ask(std::shared_ptr<FriendWatch> keep, std::string peer_id,
                                       std::shared_ptr<platform::webrtc::DataChannel> channel) {
  (void)keep;
  console::out("❔ Provider " + peer_id +
               " left the lobby's list; asking it over its WebRTC session whether it is still there");
  const bool answered = co_await channel->probe(probe_bound_);
  if (answered) {
    console::out("✅ Provider " + peer_id + " answered; its WebRTC session stays");
  } else if (hooks_.channel_of && hooks_.channel_of(peer_id) == channel && hooks_.end_session) {
    // Still the session that was asked (nothing replaced it meanwhile).
    // All that is known: it left the list and was silent for the bound (it
    // may be alive and stalled); its session ends either way.
    const std::string silence = "did not answer within " + bound_text(probe_bound_);
    console::out("💀 Provider " + peer_id + " " + silence + "; ending its WebRTC session");
    auto ending =
        hooks_.end_session(peer_id, "Provider " + peer_id + " left the lobby's list and " + silence);
    co_await std::move(ending);
  }
  // Reached after the session's ending was awaited, so those waiting in settled() do not go on
  // while it is still being ended.
  settle(peer_id);
}

}  // namespace zurera
