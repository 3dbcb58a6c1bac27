#pragma once
// Environment switches: on only for the exact value "1" or "true" in any letter
// case. A value that is not valid UTF-8 counts as unset. Each call reads the
// environment; the peer calls most of them at start-up and keeps the answers,
// and reads a few (log redaction, end-to-end encryption) at every request
// through env_switch, so a change to the environment counts at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zurera {

// Reads one environment variable; nothing when it is unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> read_process_env(const char* name);

// The switch rule applied to a value (nothing = unset).
bool env_switch_on(const std::optional<std::string>& value);

// The switch `name` as the environment holds it now: when_unset while it is
// unset, else the switch rule (so a switch that is on by default is turned off
// by any other value, the empty one included).
bool env_switch(const char* name, bool when_unset = false, const EnvReader& read_env = read_process_env);

// ZURERA_AGENT_DEBUG: whether agent debug records are also written to the log.
bool agent_debug_enabled(const EnvReader& read_env = read_process_env);

}  // namespace zurera
