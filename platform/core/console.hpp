#pragma once
// Plain status lines on standard output and warnings and failures on
// standard error. Each line goes out whole, so lines from several threads never
// mix. Status lines go out at once; lines made per request may wait (out_later)
// so that they cost no system call when they are made: they go out in order, in
// front of the next line that goes out at once (on either stream), at flush(),
// every second while a FlushTicker lives, and when the program ends.
#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>

namespace zurera::platform::core::console {

// Standard output waiting beyond this is written at once.
inline constexpr std::size_t kWaitingBytesLimit = 64 * 1024;
// How often a FlushTicker writes what waits.
inline constexpr std::chrono::milliseconds kFlushPeriod{1000};

// Writes the waiting lines, then the line and a newline, to standard output.
void out(std::string_view line);

// Writes the waiting standard output lines, then the line and a newline to
// standard error.
void err(std::string_view line);

// The line and a newline wait to go to standard output.
void out_later(std::string_view line);
// Text that carries its own newlines (a log sink's lines) waits the same way.
void out_text_later(std::string_view text);
// Writes the waiting standard output lines.
void flush();

// Writes the line and a newline to a file descriptor in one write, unbuffered.
// Write errors are ignored (a console that went away must not stop the program).
void write_line(int fd, std::string_view line);

// While it lives, a thread of its own writes the waiting lines every `period`;
// they are written once more when it goes. The program holds one for its run.
class FlushTicker {
 public:
  explicit FlushTicker(std::chrono::milliseconds period = kFlushPeriod);
  ~FlushTicker();
  FlushTicker(const FlushTicker&) = delete;
  FlushTicker& operator=(const FlushTicker&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace zurera::platform::core::console
