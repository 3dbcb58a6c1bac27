#pragma once
// Plain status lines on standard output and warnings and failures on
// standard error. Each line goes out whole in one write, unbuffered, so lines
// from several threads never mix and nothing waits in a buffer at exit.
#include <string_view>

namespace zurera::platform::core::console {

// Writes the line and a newline to standard output.
void out(std::string_view line);

// Writes the line and a newline to standard error.
void err(std::string_view line);

// Writes the line and a newline to a file descriptor; out() and err() are
// this on 1 and 2. Write errors are ignored (a console that went away must
// not stop the program).
void write_line(int fd, std::string_view line);

}  // namespace zurera::platform::core::console
