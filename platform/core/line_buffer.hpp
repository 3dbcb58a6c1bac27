#pragma once
// Lines for one file descriptor, some of which may wait: a waiting line costs
// no system call when it is made, and goes out, in order, in the same write as
// the next line that goes out at once, at the next flush, or as soon as more
// than `limit` bytes wait. What still waits when the buffer goes is written then.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace zurera::platform::core {

class LineBuffer {
 public:
  LineBuffer(int fd, std::size_t limit);
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // The waiting text, then the line and a newline, in one write now.
  void write_line_now(std::string_view line);
  // The line and a newline wait.
  void append_line(std::string_view line);
  // Text that carries its own newlines waits.
  void append_text(std::string_view text);
  // Writes whatever waits.
  void flush();

 private:
  void write_out();

  const int fd_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::string waiting_;
};

// Writes all of the bytes, retrying after interruptions and partial writes;
// gives up silently on an error (an output that went away must not stop the program).
void write_all(int fd, std::string_view bytes);

}  // namespace zurera::platform::core
