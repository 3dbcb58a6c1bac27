#pragma once
// What the local server's routes use of the peer core: built once by the
// start-up. Each group of routes takes the part it needs.
#include <atomic>
#include <memory>

#include "llm_proxy/proxy_context.hpp"
#include "model_runs/model_run_context.hpp"

namespace zurera {

struct ClientApiContext {
  SharedLlmRegistry llm_registry;
  std::shared_ptr<std::atomic<bool>> setup_complete;
  std::shared_ptr<std::atomic<bool>> llm_ready;
  // The OpenAI-compatible routes.
  std::shared_ptr<ProxyContext> proxy;
  // Local model runs and their status entries.
  SharedModelRunContext model_runs;
};

}  // namespace zurera
