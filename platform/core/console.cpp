#include "platform/core/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace zurera::platform::core::console {

void write_line(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  // One write call normally carries the whole line; the lock keeps a line
  // whole even when the system takes it in parts.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const char* data = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void out(std::string_view line) { write_line(STDOUT_FILENO, line); }

void err(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace zurera::platform::core::console
