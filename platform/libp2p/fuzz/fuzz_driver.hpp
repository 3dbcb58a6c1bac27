#pragma once
// Runs a coroutine of a fuzz target to its end on a private io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p::fuzz {

inline void run(boost::asio::io_context& io, Task<void> task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

}  // namespace zurera::platform::libp2p::fuzz
