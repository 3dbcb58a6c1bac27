#include "platform/core/console.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/core/line_buffer.hpp"

namespace zurera::platform::core::console {

namespace {

// Made on first use and gone after main returns: what still waits then is written.
LineBuffer& standard_output() {
  static LineBuffer buffer(STDOUT_FILENO, kWaitingBytesLimit);
  return buffer;
}

}  // namespace

void write_line(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  // One write call normally carries the whole line; the lock keeps a line
  // whole even when the system takes it in parts.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  write_all(fd, buffer);
}

void out(std::string_view line) {
  standard_output().write_line_now(line);
}

void err(std::string_view line) {
  standard_output().flush();
  write_line(STDERR_FILENO, line);
}

void out_later(std::string_view line) {
  standard_output().append_line(line);
}

void out_text_later(std::string_view text) {
  standard_output().append_text(text);
}

void flush() {
  standard_output().flush();
}

FlushTicker::FlushTicker(std::chrono::milliseconds period)
    : thread_([period](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
          wake.wait_for(lock, stop, period, [] { return false; });
          flush();
        }
      }) {}

FlushTicker::~FlushTicker() {
  thread_.request_stop();
  thread_.join();
  flush();
}

}  // namespace zurera::platform::core::console
