#pragma once
// A program run by a test as a child process, with its standard output and
// standard error captured. Every wait takes a time-out. The destructor kills
// and reaps a child that is still running.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zurera::test {

class ChildProcess {
 public:
  // Starts program with args (not counting argv[0]); env_overrides are
  // "NAME=value" entries added to (or replacing in) the test's environment.
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env_overrides = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until standard output holds text; false at end of output or
  // when the time-out passes first.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
  // The same for standard error.
  bool wait_for_error_output(std::string_view text, std::chrono::milliseconds timeout);

  // Keeps reading the child's output for this long: a child that writes much
  // stalls once its pipes are full.
  void read_for(std::chrono::milliseconds duration);

  // Sends a signal (e.g. SIGTERM).
  void signal(int number);

  pid_t pid() const { return pid_; }

  // Waits for the end of the process, reading its output meanwhile. The exit
  // status, or 128 + the signal number for a killed process; nullopt when the
  // time-out passes first.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available within timeout; false when both pipes are closed.
  bool pump(std::chrono::milliseconds timeout);
  bool wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace zurera::test
