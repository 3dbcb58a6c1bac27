#include "platform/runtime/runtime.hpp"

#include <algorithm>

namespace zurera::platform::runtime {

namespace {
std::size_t pick_thread_count(std::size_t threads) {
  if (threads != 0) return threads;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(std::size_t threads)
    : io_(static_cast<int>(pick_thread_count(threads))), work_(io_.get_executor()) {
  const std::size_t count = pick_thread_count(threads);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != self) thread.join();
  }
}

}  // namespace zurera::platform::runtime
