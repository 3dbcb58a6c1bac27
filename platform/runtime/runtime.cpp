#include "platform/runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>

#include "platform/core/console.hpp"

namespace zurera::platform::runtime {

namespace asio = boost::asio;

namespace {

// Marks an io_context as a runtime's loop (Asio's execution contexts are not
// polymorphic: the loop is found through a service of its own).
class LoopIdentity : public asio::execution_context::service {
 public:
  using key_type = LoopIdentity;
  static inline asio::execution_context::id id;
  explicit LoopIdentity(asio::execution_context& context, Loop* loop = nullptr)
      : service(context), loop(loop) {}
  void shutdown() override {}
  Loop* const loop;
};

// How long a runtime's end waits for the blocking jobs that will post to its
// loops (store jobs are bounded by the store's own lock and busy waits).
constexpr auto kBlockingJobsBound = std::chrono::seconds(60);

// The loop whose thread this is; nullptr on any other thread.
thread_local Loop* current_loop = nullptr;

// The cores this process may run on (a container or `taskset` may allow fewer
// than the machine has).
std::size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::thread::hardware_concurrency();
}

std::size_t pick_loop_count(std::size_t threads) {
  if (threads != 0) return threads;
  return std::max<std::size_t>(2, usable_cores());
}
}  // namespace

Loop::Loop(Runtime& owner, std::size_t index)
    : asio::io_context(1), owner_(owner), index_(index), tick_(get_executor()) {
  asio::make_service<LoopIdentity>(*this, this);
  tick();
}

Loop::~Loop() {
  shut_down();
}

void Loop::shut_down() {
  // Values of the loop go while it still exists (kept sockets deregister
  // from it).
  locals_.clear();
  tick_.cancel();
  shutdown();
}

void Loop::tick() {
  tick_.expires_after(std::chrono::seconds(1));
  tick_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    std::erase_if(locals_, [](const Local& entry) { return entry.owner.expired(); });
    for (const auto& entry : locals_) entry.on_tick();
    tick();
  });
}

Runtime::Runtime(std::size_t threads) {
  const std::size_t count = pick_loop_count(threads);
  loops_.reserve(count);
  work_.reserve(count);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>(*this, i));
    work_.emplace_back(loops_.back()->get_executor());
  }
  for (auto& loop : loops_) {
    threads_.emplace_back([loop = loop.get()] {
      current_loop = loop;
      loop->run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  // A blocking job still under way posts its result to its caller's loop when
  // it ends, so the loops wait for those jobs (the program joins its pools
  // first; a test's fixture may not). A job that outlasts the bound leaves its
  // loop in memory, never run again, rather than posting into a freed one.
  const auto deadline = std::chrono::steady_clock::now() + kBlockingJobsBound;
  for (auto& loop : loops_) {
    while (loop->blocking_jobs() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& loop : loops_) {
    if (loop->blocking_jobs() > 0) {
      core::console::err("runtime: a blocking job outlasted the runtime's end; its loop is left in memory");
      (void)loop.release();
      continue;
    }
    loop->shut_down();
  }
  loops_.clear();
}

Loop& Runtime::next_loop() {
  const std::size_t turn = turn_.fetch_add(1, std::memory_order_relaxed);
  return *loops_[turn % loops_.size()];
}

void Runtime::stop() {
  for (auto& guard : work_) guard.reset();
  for (auto& loop : loops_) loop->stop();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != self) thread.join();
  }
}

Loop* own_loop(const asio::any_io_executor& executor) {
  return current_loop != nullptr && loop_of(executor) == current_loop ? current_loop : nullptr;
}

Loop* loop_of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  auto& context = asio::query(executor, asio::execution::context);
  // The common case, asked on a loop about its own executor, needs no lookup.
  if (current_loop != nullptr && &context == static_cast<asio::execution_context*>(current_loop))
    return current_loop;
  if (!asio::has_service<LoopIdentity>(context)) return nullptr;
  return asio::use_service<LoopIdentity>(context).loop;
}

asio::any_io_executor beside(const asio::any_io_executor& executor) {
  Loop* loop = loop_of(executor);
  if (loop == nullptr || loop->owner().thread_count() < 2) return executor;
  Loop* other = &loop->owner().next_loop();
  if (other == loop) other = &loop->owner().next_loop();
  return other->get_executor();
}

bool is_serial(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         loop_of(executor) != nullptr;
}

}  // namespace zurera::platform::runtime
