/*
 * Checks write_file_atomically against real files in a temporary directory: what it creates, which
 * permissions the result has, and what is left when a step fails. Failures come from an
 * AtomicWriteFault handed to the call and from a kernel file-size limit set in a forked child.
 * After most calls a test reads the target back, and several also count the directory entries,
 * since a leftover temporary shows up only there.
 */
#include "config/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/test_support/temp_dir.hpp"

namespace zurera {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Counts direct entries only, without descending. With one target in the directory, a result of 1
// means that no temporary file was left beside it.
int file_count(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFile, CreatesDirectoriesAndFileWithOwnerOnlyMode) {
  TempDir tmp;
  fs::path path = tmp / "a/b/client_config.json";
  mode_t old_mask = ::umask(0);  // even a permissive umask gives 0600
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which could
  // return from the test early.
  auto result = write_file_atomically(path, "{}");
  ::umask(old_mask);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(file_count(path.parent_path()), 1);
}

TEST(AtomicFile, ReplacingAWorldReadableFileLeavesItOwnerOnly) {
  TempDir tmp;
  fs::path path = tmp / "c.json";
  write_file(path, "old");
  // The old file has mode 0744, so ending at 0600 shows that the mode is not inherited from the
  // file being replaced.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_file_atomically(path, "new").has_value());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Every step that can fail leaves the old file whole and no temporary behind.
TEST(AtomicFile, OldFileSurvivesAFailureAtEveryStep) {
  const AtomicWriteStep steps[] = {AtomicWriteStep::create_dirs, AtomicWriteStep::create_temp,
                                   AtomicWriteStep::write, AtomicWriteStep::sync, AtomicWriteStep::rename};
  TempDir tmp;
  fs::path path = tmp / "client_config.json";
  const std::string old_content(4096, 'o');
  write_file(path, old_content);
  for (AtomicWriteStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    AtomicWriteFault fault{step};
    // All rounds share one path, so each starts from the file the previous failure left. Old and
    // new content differ in both letter and length (4096 against 8192), so a partial overwrite or
    // a truncation cannot pass as the old text.
    auto result = write_file_atomically(path, std::string(8192, 'n'), &fault);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    EXPECT_EQ(read_file(path), old_content);
    EXPECT_EQ(file_count(tmp.path()), 1);
  }
}

// A real failing write: a child process whose file-size limit is far below the
// new content. The write fails with EFBIG half-way; the old file stays whole.
TEST(AtomicFile, OldFileSurvivesARealShortWrite) {
  TempDir tmp;
  fs::path path = tmp / "client_config.json";
  const std::string old_content = "{\n  \"peer_id\": \"old\"\n}";
  write_file(path, old_content);
  // The size limit and the ignored signal are set after the fork, so they apply to the child and
  // the parent can go on writing normally.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ would kill the child at the limit; ignored, it lets the write return an
    // error. The limit of 1024 bytes is far below the 65536 to be written.
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports through its exit code, 3 for a refused write and 0 for a success. _exit
    // runs no destructors, so the child's copy of tmp is not torn down while the parent still
    // needs the directory.
    auto result = write_file_atomically(path, std::string(64 * 1024, 'x'));
    ::_exit(result.has_value() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read_file(path), old_content);
  EXPECT_EQ(file_count(tmp.path()), 1);
}

TEST(AtomicFile, UnusablePaths) {
  TempDir tmp;
  EXPECT_FALSE(write_file_atomically("", "x").has_value());
  write_file(tmp / "plain", "x");
  auto under_file = write_file_atomically(tmp / "plain/sub/c.json", "x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(read_file(tmp / "plain"), "x");
}

}  // namespace
}  // namespace zurera
