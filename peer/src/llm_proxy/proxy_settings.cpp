#include "llm_proxy/proxy_settings.hpp"

#include "llm_proxy/remote_routing.hpp"

namespace zurera {

ProxySettings proxy_settings_from_env() {
  ProxySettings settings;
  settings.redact_logs = env_flag_enabled("ZURERA_REDACT_LOGS");
  settings.env_generation_defaults = generation_defaults_from_env();
  settings.local_token = env_nonblank("ZURERA_PROXY_TOKEN");
  return settings;
}

}  // namespace zurera
