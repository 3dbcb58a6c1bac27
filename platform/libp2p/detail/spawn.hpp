#pragma once
// Every task of the libp2p layer starts here: named, and an exception that
// escapes it is logged instead of lost.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string_view>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p::detail {

template <typename Executor>
void spawn(const Executor& executor, const char* name, Task<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [name](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::error("libp2p task {} failed: {}", name, e.what());
    } catch (...) {
      spdlog::error("libp2p task {} failed", name);
    }
  });
}

}  // namespace zurera::platform::libp2p::detail
