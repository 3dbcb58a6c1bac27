#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <sched.h>

namespace zurera::platform::runtime {

namespace asio = boost::asio;

namespace {
// The cores this process may run on (a container or `taskset` may allow fewer
// than the machine has).
std::size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::thread::hardware_concurrency();
}

std::size_t pick_loop_count(std::size_t threads) {
  if (threads != 0) return threads;
  return std::max<std::size_t>(2, usable_cores());
}
}  // namespace

Runtime::Runtime(std::size_t threads) {
  const std::size_t count = pick_loop_count(threads);
  loops_.reserve(count);
  work_.reserve(count);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>(*this, i));
    work_.emplace_back(loops_.back()->get_executor());
  }
  for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { io.run(); });
}

Runtime::~Runtime() { stop(); }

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

Loop* loop_of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  auto& context = asio::query(executor, asio::execution::context);
  return dynamic_cast<Loop*>(&context);
}

bool is_serial(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr || loop_of(executor) != nullptr;
}

}  // namespace zurera::platform::runtime
