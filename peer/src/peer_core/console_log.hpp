#pragma once
// The structured log written as console lines that may wait: an event costs no
// system call when it is logged (a request's trace line, for one). The lines go
// to standard output in order with the status lines, at the latest with the
// next status line, every second while the program's FlushTicker lives, and
// when the program ends.
namespace zurera {

// Makes the default logger write this way, at the level it had. Call once at
// start-up, before any module clones the default logger.
void use_console_log();

}  // namespace zurera
