#pragma once
// A started program's local catalogue: the model lists of its attached
// servers are read beside its open port, so a test that asks for a model
// right after the start waits for them first.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>

#include "peer/tests/support/raw_http.hpp"

namespace zurera::test {

// GET /health once its catalogue counts `models` (bounded: about 10 s); the
// last reply when it never does.
inline nlohmann::json health_with_models(std::uint16_t port, int models) {
  nlohmann::json health;
  for (int i = 0; i < 1000; ++i) {
    health = nlohmann::json::parse(raw_http(port, "GET", "/health").body);
    if (health["models_count"] == models) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return health;
}

}  // namespace zurera::test
