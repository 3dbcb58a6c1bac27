#pragma once
// The structured log written as console lines that may wait: an event costs no
// system call when it is logged (a request's trace line, for one). The lines go
// to standard output in order with the status lines, at the latest with the
// next status line, every second while the program's FlushTicker lives, and
// when the program ends.
#include <spdlog/common.h>

#include <optional>
#include <string_view>

namespace zurera {

// The variable that sets the structured log's level.
inline constexpr const char* kLogLevelVariable = "SPDLOG_LEVEL";

// A level name of SPDLOG_LEVEL, in any letter case: trace, debug, info, warn
// (or warning), error (or err), critical, off. None for anything else.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

// Makes the default logger write this way, at the level SPDLOG_LEVEL names,
// else "info". Call once at start-up, before any module clones the default logger.
void use_console_log();

}  // namespace zurera
