/*
 * Creates thread pools owned by their callers and remembers them through weak pointers in one
 * mutex-guarded registry, so that a final call can join those still alive without prolonging their
 * lives.
 */
#include "platform/runtime/blocking_pools.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zurera::platform::runtime {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<boost::asio::thread_pool>> pools;
};

Registry& registry() {
  static Registry* const instance =
      new Registry();  // never destroyed: pools may end after static destruction
  return *instance;
}

}  // namespace

std::shared_ptr<boost::asio::thread_pool> make_blocking_pool(std::size_t threads) {
  std::shared_ptr<boost::asio::thread_pool> pool(new boost::asio::thread_pool(threads),
                                                 [](boost::asio::thread_pool* doomed) {
                                                   // Joining first lets queued jobs run; the pool's own
                                                   // destructor would stop it and drop them.
                                                   doomed->join();
                                                   delete doomed;
                                                 });
  Registry& known = registry();
  std::lock_guard lock(known.mutex);
  // Forgets pools already gone, so the list does not grow with each pool ever made.
  std::erase_if(known.pools, [](const auto& weak) { return weak.expired(); });
  known.pools.push_back(pool);
  return pool;
}

void join_blocking_pools() {
  std::vector<std::shared_ptr<boost::asio::thread_pool>> alive;
  {
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    for (const auto& weak : known.pools) {
      if (auto pool = weak.lock()) alive.push_back(std::move(pool));
    }
  }
  // Joined outside the lock, so a job still running may itself create a pool without deadlock.
  for (const auto& pool : alive) pool->join();
}

}  // namespace zurera::platform::runtime
