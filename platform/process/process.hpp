#pragma once
// Child processes without a shell: start a program with an argument vector,
// capture its standard output and standard error (bounded), wait for its end
// with a deadline, and kill its whole process group when the deadline passes.
// Blocking: call it from a blocking-pool job, never from an event-loop thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace zurera::platform::process {

// Limits of one run.
inline constexpr std::chrono::milliseconds kDefaultRunTimeout{10'000};
inline constexpr std::size_t kDefaultOutputLimit = 4 * 1024 * 1024;  // per stream

struct RunOptions {
  std::chrono::milliseconds timeout = kDefaultRunTimeout;
  std::size_t output_limit = kDefaultOutputLimit;  // bytes kept per stream; the rest is read and dropped
  // Environment of the child as "NAME=value" entries; absent: the parent's environment.
  std::optional<std::vector<std::string>> env;
};

struct RunOutput {
  // The exit code when the child exited; 128 + signal number when a signal ended it.
  int exit_code = 0;
  bool signaled = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs argv[0] (a path; no PATH search) with argv[1..] as its arguments. Standard
// input is /dev/null. The child runs in a process group of its own. Errors: empty
// argv, the program cannot be started, or the deadline passed (the group is then
// killed with SIGKILL and reaped).
Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// True when `path` names an existing regular file (a directory does not count).
bool names_regular_file(const std::filesystem::path& path);

// The first "<dir>/<name>" over the ':'-separated directories of `path_value`
// that is a regular file the caller may execute; empty entries are skipped
// (they do not mean the current directory). Names that contain '/' are not searched.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_value);

}  // namespace zurera::platform::process
