#pragma once
// The configuration shared by the peer's tasks and handlers. Writers take the
// lock exclusively, change the record, save it while still holding the lock,
// and release it before telling anyone. Never held across a suspension point.
#include <shared_mutex>

#include "config/client_config.hpp"

namespace zurera {

struct SharedClientConfig {
  std::shared_mutex lock;
  ClientConfig config;
};

}  // namespace zurera
