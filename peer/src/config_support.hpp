#pragma once
// Environment and text helpers used by the configuration modules.
// Stand-ins until the platform core provides them.
#include <optional>
#include <string>
#include <string_view>

namespace zurera::config_support {

// The variable's value; none when it is not set or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

bool valid_utf8(std::string_view text);

// Leading and trailing white space removed (Unicode white space).
std::string_view trim(std::string_view text);

// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view text);

// A new random (version 4) UUID in hyphenated lower-case text.
std::string new_uuid_v4();

}  // namespace zurera::config_support
