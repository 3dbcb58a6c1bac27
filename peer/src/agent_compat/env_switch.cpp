/*
 * Reads environment variables and turns their values into on or off by one strict rule shared by
 * the switches here.
 */
#include "agent_compat/env_switch.hpp"

#include <cstdlib>

#include "platform/core/text.hpp"

namespace zurera {

std::optional<std::string> read_process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!platform::core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool env_switch_on(const std::optional<std::string>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  // The length check rejects values such as "true " with a trailing space, and keeps the indexing
  // below in range.
  if (value->size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*value)[i];
    // Folds ASCII letters by hand, so the result does not depend on the locale: "TrUe" matches.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kTrue[i]) return false;
  }
  return true;
}

bool env_switch(const char* name, bool when_unset, const EnvReader& read_env) {
  const auto value = read_env(name);
  return value ? env_switch_on(value) : when_unset;
}

bool agent_debug_enabled(const EnvReader& read_env) {
  return env_switch_on(read_env("ZURERA_AGENT_DEBUG"));
}

}  // namespace zurera
