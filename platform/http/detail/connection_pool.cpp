#include "platform/http/detail/connection_pool.hpp"

#include <poll.h>
#include <unistd.h>

namespace zurera::platform::http::detail {

namespace {

// An idle connection must have nothing to read: a readable socket means the
// server closed it (end of stream), reset it, or sent bytes no request asked for.
bool quiet(int descriptor) {
  pollfd entry{descriptor, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

}  // namespace

ConnectionPool::~ConnectionPool() {
  for (auto& [origin, kept] : idle_) {
    for (const Idle& idle : kept) ::close(idle.socket.descriptor);
  }
}

ConnectionPool::Kept ConnectionPool::take(const std::string& origin) {
  std::vector<int> stale;
  Kept found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return found;
    auto& kept = it->second;
    const auto now = Clock::now();
    // The most recently used first: it is the least likely to have been closed.
    while (!kept.empty() && found.descriptor < 0) {
      const Idle idle = kept.back();
      kept.pop_back();
      if (now - idle.since <= kMaxIdle && quiet(idle.socket.descriptor)) {
        found = idle.socket;
      } else {
        stale.push_back(idle.socket.descriptor);
      }
    }
    if (kept.empty()) idle_.erase(it);
  }
  for (int descriptor : stale) ::close(descriptor);
  return found;
}

void ConnectionPool::put(const std::string& origin, Kept socket) {
  {
    std::lock_guard lock(mutex_);
    auto& kept = idle_[origin];
    if (kept.size() < kMaxIdlePerOrigin) {
      kept.push_back({socket, Clock::now()});
      return;
    }
  }
  ::close(socket.descriptor);
}

std::optional<boost::asio::ip::tcp::socket> LoopConnections::take(const std::string& origin) {
  auto it = idle_.find(origin);
  if (it == idle_.end()) return std::nullopt;
  auto& kept = it->second;
  const auto now = Clock::now();
  std::optional<boost::asio::ip::tcp::socket> found;
  // The most recently used first; the rest are closed when they fail the check.
  while (!kept.empty() && !found) {
    Idle idle = std::move(kept.back());
    kept.pop_back();
    const auto idle_for = now - idle.since;
    if (idle_for > ConnectionPool::kMaxIdle) continue;
    // Checked even when it was put back moments ago: a request whose bytes
    // went out on a connection the server had dropped goes again only when
    // its method allows it, so a dropped connection is better found here.
    if (quiet(idle.socket.native_handle())) found = std::move(idle.socket);
  }
  if (kept.empty()) idle_.erase(it);
  return found;
}

void LoopConnections::put(const std::string& origin, boost::asio::ip::tcp::socket socket) {
  auto& kept = idle_[origin];
  if (kept.size() < ConnectionPool::kMaxIdlePerOrigin) kept.push_back({std::move(socket), Clock::now()});
}

void LoopConnections::on_tick() {
  const auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::erase_if(it->second,
                  [now](const Idle& idle) { return now - idle.since > ConnectionPool::kMaxIdle; });
    it = it->second.empty() ? idle_.erase(it) : std::next(it);
  }
}

}  // namespace zurera::platform::http::detail
