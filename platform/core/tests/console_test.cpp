// Console lines arrive whole, one per write, even from many threads.
#include "platform/core/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::platform::core {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Points fd at a file for the life of the object.
class Redirect {
 public:
  Redirect(int fd, const std::filesystem::path& file) : fd_(fd), saved_(::dup(fd)) {
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(Console, OutAndErrGoToTheirStreams) {
  test::TempDir dir;
  {
    Redirect out(STDOUT_FILENO, dir / "out.txt");
    Redirect err(STDERR_FILENO, dir / "err.txt");
    console::out("\u2705 Local server ready");
    console::err("\u26a0\ufe0f Lobby unreachable");
    console::out("");
  }
  EXPECT_EQ(test::read_file(dir / "out.txt"), "\u2705 Local server ready\n\n");
  EXPECT_EQ(test::read_file(dir / "err.txt"), "\u26a0\ufe0f Lobby unreachable\n");
}

TEST(Console, LinesFromManyThreadsNeverMix) {
  test::TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Read the pipe while writing: lines longer than the pipe's atomic size
  // (4096 bytes) must also come out whole.
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, fd = pipe_fds[1]] {
      for (int i = 0; i < kLines; ++i) {
        std::size_t length = (i % 5 == 0) ? 10000 : 20 + static_cast<std::size_t>(i);
        console::write_line(fd, std::string(length, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);

  std::map<char, int> per_thread;
  for (const auto& line : lines_of(received)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line";
    ++per_thread[line[0]];
  }
  ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [letter, count] : per_thread) EXPECT_EQ(count, kLines) << letter;
}

}  // namespace
}  // namespace zurera::platform::core
