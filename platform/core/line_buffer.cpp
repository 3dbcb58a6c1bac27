#include "platform/core/line_buffer.hpp"

#include <unistd.h>

#include <cerrno>

namespace zurera::platform::core {

void write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

LineBuffer::LineBuffer(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

LineBuffer::~LineBuffer() {
  flush();
}

void LineBuffer::write_line_now(std::string_view line) {
  std::lock_guard lock(mutex_);
  waiting_.append(line);
  waiting_ += '\n';
  write_out();
}

void LineBuffer::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  waiting_.append(line);
  waiting_ += '\n';
  if (waiting_.size() > limit_) write_out();
}

void LineBuffer::append_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  waiting_.append(text);
  if (waiting_.size() > limit_) write_out();
}

void LineBuffer::flush() {
  std::lock_guard lock(mutex_);
  if (!waiting_.empty()) write_out();
}

void LineBuffer::write_out() {
  write_all(fd_, waiting_);
  waiting_.clear();
}

}  // namespace zurera::platform::core
