/*
 * Fills one ProxySettings from the environment: a switch, the generation defaults and an optional
 * token.
 */
#include "llm_proxy/proxy_settings.hpp"

#include "agent_compat/env_switch.hpp"

namespace zurera {

ProxySettings proxy_settings_from_env() {
  ProxySettings settings;
  settings.redact_logs = env_switch("ZURERA_REDACT_LOGS");
  settings.env_generation_defaults = generation_defaults_from_env();
  settings.local_token = env_nonblank("ZURERA_PROXY_TOKEN");
  return settings;
}

}  // namespace zurera
