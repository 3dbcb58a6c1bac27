// Lines that wait and lines that go out at once: nothing waiting is lost or
// reordered, and waiting costs no write until something sends it.
#include "platform/core/line_buffer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/core/console.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::platform::core {
namespace {

class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  // What the pipe holds now (never waits).
  std::string take() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LineBuffer, WaitingLinesGoOutInOrderAndOnlyWhenSent) {
  Pipe pipe;
  const std::string big(600, 'x');
  {
    LineBuffer buffer(pipe.write_end(), 1024);
    buffer.append_line("request 1");
    buffer.append_text("log a\nlog b\n");
    EXPECT_EQ(pipe.take(), "");
    buffer.write_line_now("\u2705 ready");
    EXPECT_EQ(pipe.take(), "request 1\nlog a\nlog b\n\u2705 ready\n");

    buffer.append_line("request 2");
    EXPECT_EQ(pipe.take(), "");
    buffer.flush();
    EXPECT_EQ(pipe.take(), "request 2\n");

    buffer.append_line(big);
    EXPECT_EQ(pipe.take(), "");
    buffer.append_line(big);  // past the limit: out at once
    EXPECT_EQ(pipe.take(), big + "\n" + big + "\n");
    buffer.append_line("last");
  }
  EXPECT_EQ(pipe.take(), "last\n");  // written when the buffer goes
}

// Points standard output at a file for the life of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& file) : saved_(::dup(STDOUT_FILENO)) {
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, STDOUT_FILENO);
    ::close(target);
  }
  ~StdoutToFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Waits (bounded) until the file holds the text.
bool file_gets(const std::filesystem::path& file, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (test::read_file(file) == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ConsoleLater, TickerAndStderrLinesSendWhatWaits) {
  test::TempDir dir;
  const auto out = dir / "out.txt";
  const auto err = dir / "err.txt";
  StdoutToFile redirect(out);
  {
    console::FlushTicker ticker(std::chrono::milliseconds(20));
    console::out_later("by the ticker");
    EXPECT_TRUE(file_gets(out, "by the ticker\n")) << test::read_file(out);
    console::out_later("at the ticker's end");
  }
  EXPECT_EQ(test::read_file(out), "by the ticker\nat the ticker's end\n");

  console::out_later("before a warning");
  {
    const int saved = ::dup(STDERR_FILENO);
    const int target = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, STDERR_FILENO);
    ::close(target);
    console::err("\u26a0\ufe0f a warning");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  EXPECT_EQ(test::read_file(out), "by the ticker\nat the ticker's end\nbefore a warning\n");
  EXPECT_EQ(test::read_file(err), "\u26a0\ufe0f a warning\n");
}

}  // namespace
}  // namespace zurera::platform::core
