#include "platform/core/env.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/core/text.hpp"

namespace zurera::platform::core {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> machine_name_from_env() {
  if (auto name = env_var("COMPUTERNAME")) return name;
  return env_var("HOSTNAME");
}

std::string machine_name() {
  if (auto name = machine_name_from_env()) return *name;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace zurera::platform::core
