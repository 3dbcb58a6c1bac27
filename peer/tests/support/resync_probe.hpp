#pragma once
// The managers' side of the resync channels in tests: real channels on a
// runtime, and a count of the notifications waiting in each.
#include <cstddef>
#include <memory>

#include "network/manager_resync.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::test {

// Takes every waiting notification; returns how many there were.
inline std::size_t take_notifications(ResyncChannel& channel) {
  std::size_t taken = 0;
  while (channel.try_receive([](boost::system::error_code) {})) ++taken;
  return taken;
}

struct ResyncProbe {
  platform::runtime::Runtime runtime{1};
  ManagerResync resync{make_resync_channel(runtime.executor()), make_resync_channel(runtime.executor())};

  std::size_t cluster() { return take_notifications(*resync.cluster); }
  std::size_t swarm() { return take_notifications(*resync.swarm); }
};

}  // namespace zurera::test
