#pragma once
// What the proxy takes from the environment, read once when the start-up builds
// the proxy's context: requests never read the environment.
#include <optional>
#include <string>

#include "config/client_config_env.hpp"

namespace zurera {

struct ProxySettings {
  // ZURERA_REDACT_LOGS: the routing lines of requests leave out their details.
  bool redact_logs = false;
  // ZURERA_DEFAULT_NUM_PREDICT and ZURERA_DEFAULT_NUM_CTX, for when the
  // configuration sets no generation default (the configuration is read per
  // request: the settings routes may change it).
  GenerationDefaults env_generation_defaults;
  // ZURERA_PROXY_TOKEN, trimmed; none when unset or blank. The local port's
  // token check compares every request with it.
  std::optional<std::string> local_token;
};

ProxySettings proxy_settings_from_env();

}  // namespace zurera
