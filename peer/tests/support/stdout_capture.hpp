#pragma once
// Standard output (or another descriptor, standard error say) of the whole
// process sent to a file for the life of the object. Console lines that wait are written out at both ends, so
// they land on the side of the switch where they were made.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/core/console.hpp"

namespace zurera::test {

class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& file, int fd = STDOUT_FILENO)
      : fd_(fd), saved_(::dup(fd)) {
    flush_all();
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
  ~StdoutToFile() {
    flush_all();
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  static void flush_all() {
    std::fflush(stdout);
    std::fflush(stderr);
    platform::core::console::flush();
  }

  int fd_;
  int saved_;
};

}  // namespace zurera::test
