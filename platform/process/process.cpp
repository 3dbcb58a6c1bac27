/*
 * Starts a child with posix_spawn, with its output and error streams on pipes, and collects both
 * through one poll loop until each pipe reaches end of stream. Only then does it wait for the exit
 * status, and one deadline, fixed on entry, covers both phases. Descriptors and spawn attributes
 * sit in owning types, so each early return frees them; the child itself has no such owner and
 * must be reaped explicitly on the way out. The path lookup at the end is independent of this.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zurera::platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // The old descriptor is closed before the new one is taken; the self check keeps a self-move
    // from closing the descriptor it should keep.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    // Leaves -1 behind, so the destructor of the emptied object does not close a descriptor that
    // now has another owner.
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child, which sees only the dup2 copies
  // on its standard streams.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Spawn attributes and file actions, destroyed on scope exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One captured stream.
struct Capture {
  // Owns the read end; -1 means the stream has ended. The text and flag pointers refer to the
  // caller's result, which must outlive this object.
  Fd fd;
  std::string* text;
  bool* truncated;
  std::size_t limit;
  bool open() const { return fd.get() >= 0; }
  // Reads what is there; closes at end of stream or on error.
  void drain() {
    char buffer[16 * 1024];
    // One read per call, made after poll has reported the descriptor, so that it does not block
    // while the other stream has data.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      // With a limit of 1000, 900 bytes held and 300 read, room is 100: 100 bytes are kept and the
      // flag is set. Later reads keep nothing but still empty the pipe, or the child would block
      // on a full one.
      const auto room = limit > text->size() ? limit - text->size() : 0;
      const auto keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
      text->append(buffer, keep);
      if (keep < static_cast<std::size_t>(n)) *truncated = true;
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    fd.reset();
  }
};

// Gives 0 once less than a whole millisecond is left, which callers take as timed out. Waits are
// capped at 60 seconds to fit poll's int, so callers must loop: 90 s left gives 60000 first, then
// the rest.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// The negative pid addresses the group, whose id equals the child's pid because run() spawns it
// with process group 0. The wait is repeated on EINTR so that no zombie is left.
void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Collects the child's exit status, or kills it when the deadline passes first.
Result<int> wait_for_exit(pid_t pid, const Fd& pidfd, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so the deadline is checked between attempts.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
    const int left = remaining_ms(deadline);
    if (left == 0) {
      kill_group_and_reap(pid);
      return fail("timed out");
    }
    if (pidfd.get() >= 0) {
      // A pidfd becomes readable when the process ends, so this wakes at once instead of after a
      // sleep.
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
}

}  // namespace

Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv.front().empty()) return fail("no program given");
  const auto deadline = Clock::now() + options.timeout;

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write.get(), STDERR_FILENO);
  // Own process group (so a time-out kills the tool's children too), default
  // signal dispositions and an empty signal mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  // The pointers borrow the caller's strings, which stay alive through the spawn call; the list
  // must end with a null pointer.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (options.env) {
    env_ptrs.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv.front().c_str(), &setup.actions, &setup.attr, args.data(), envp);
  if (rc != 0) return fail("cannot start " + argv.front() + ": " + std::strerror(rc));
  // The parent's write ends must go, or the reads would never see end of stream.
  out_pipe->write.reset();
  err_pipe->write.reset();
  Fd pidfd(static_cast<int>(
      ::syscall(SYS_pidfd_open, pid, 0)));  // may fail on old kernels; then wait_for_exit polls

  RunOutput result;
  Capture captures[2] = {
      {std::move(out_pipe->read), &result.out, &result.out_truncated, options.output_limit},
      {std::move(err_pipe->read), &result.err, &result.err_truncated, options.output_limit},
  };
  while (captures[0].open() || captures[1].open()) {
    const int left = remaining_ms(deadline);
    if (left == 0) {
      kill_group_and_reap(pid);
      return fail("timed out");
    }
    pollfd fds[2];
    nfds_t count = 0;
    // Maps each poll slot back to its capture, since closed streams are left out: once output has
    // ended, error moves to slot 0.
    Capture* owners[2];
    for (auto& c : captures) {
      if (!c.open()) continue;
      fds[count] = pollfd{c.fd.get(), POLLIN, 0};
      owners[count] = &c;
      ++count;
    }
    const int ready = ::poll(fds, count, left);
    if (ready < 0 && errno != EINTR) {
      kill_group_and_reap(pid);
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      // Any event counts, a hang-up included: the read then returns 0 and closes the capture,
      // which ends the loop.
      if (fds[i].revents != 0) owners[i]->drain();
    }
  }

  auto status = wait_for_exit(pid, pidfd, deadline);
  if (!status) return fail(status.error());
  if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.signaled = true;
    // A child ended by SIGKILL (9) reports 137.
    result.exit_code = 128 + WTERMSIG(*status);
  }
  return result;
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts; a failed stat gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    const auto colon = path_value.find(':');
    const auto dir = path_value.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      // The file type is checked too, because execute permission on a directory only means it may
      // be searched.
      if (names_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    // Drops the entry and its colon: "/a::/b" becomes ":/b", whose empty first entry is skipped,
    // then "/b".
    path_value.remove_prefix(colon + 1);
  }
}

}  // namespace zurera::platform::process
