#pragma once
// Reading the process environment and the machine name.
#include <optional>
#include <string>

namespace zurera::platform::core {

// The variable's value; none when it is unset or its value is not valid
// UTF-8. An empty value is returned as the empty text.
std::optional<std::string> env_var(const char* name);

// The machine name from the environment: COMPUTERNAME, else HOSTNAME (each
// taken when set and valid UTF-8, even when empty); none when neither is.
std::optional<std::string> machine_name_from_env();

// machine_name_from_env(), else the host name the system reports (empty when
// even that fails).
std::string machine_name();

}  // namespace zurera::platform::core
