#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::platform::process {
namespace {

using namespace std::chrono_literals;

std::string script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

RunOptions with_env(std::vector<std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}
RunOptions with_limit(std::size_t limit) {
  RunOptions o;
  o.output_limit = limit;
  return o;
}
RunOptions with_timeout(std::chrono::milliseconds timeout) {
  RunOptions o;
  o.timeout = timeout;
  return o;
}

TEST(ProcessRun, CapturesBothStreamsAndTheExitCode) {
  test::TempDir dir;
  const auto tool = script(dir, "tool", "printf 'out:%s|' \"$@\"; echo oops >&2; exit 3\n");
  // Arguments reach the child as they are: no shell word splitting or expansion.
  auto r = run({tool, "a b", "$(id)", "*"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->signaled);
  EXPECT_EQ(r->out, "out:a b|out:$(id)|out:*|");
  EXPECT_EQ(r->err, "oops\n");
}

TEST(ProcessRun, StdinIsEmptyAndEnvCanBeReplaced) {
  test::TempDir dir;
  const auto tool = script(dir, "tool", "cat; echo \"[$ZZ_VALUE]\"\n");
  auto r = run({tool}, with_env({"ZZ_VALUE=42", "PATH=/usr/bin:/bin"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "[42]\n");
}

TEST(ProcessRun, MissingProgramIsAnError) {
  test::TempDir dir;
  EXPECT_FALSE(run({(dir / "nothing-here").string()}));
  EXPECT_FALSE(run({}));
  // A file without execute permission cannot be started either.
  test::write_file(dir / "plain", "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(run({(dir / "plain").string()}));
}

TEST(ProcessRun, OutputBeyondTheLimitIsDroppedButDrained) {
  test::TempDir dir;
  // 1 MiB of output against a 1000-byte limit: the child must still finish.
  const auto tool = script(dir, "tool", "head -c 1048576 /dev/zero\nexit 0\n");
  auto r = run({tool}, with_limit(1000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->exit_code, 0);
}

bool process_gone(pid_t pid) {
  // Gone or a zombie waiting for init: either way it no longer runs.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  stat >> pid_text >> comm >> state;
  return state == "Z" || state == "X";
}

TEST(ProcessRun, HangingToolAndItsChildrenAreKilledAtTheDeadline) {
  test::TempDir dir;
  const auto pids = dir / "pids";
  // The tool starts a child that would outlive it, then hangs itself.
  const auto tool = script(dir, "tool",
                           "sleep 300 &\necho $! > '" + pids.string() + "'\necho $$ >> '" + pids.string() +
                               "'\necho started\nexec sleep 300\n");
  const auto started = std::chrono::steady_clock::now();
  auto r = run({tool}, with_timeout(300ms));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // bounded, not the tool's 300 s
  std::ifstream in(pids);
  pid_t child = 0, parent = 0;
  ASSERT_TRUE(in >> child >> parent);
  // SIGKILL is delivered asynchronously: give the kernel a bounded moment to finish the job.
  const auto gone_soon = [](pid_t pid) {
    for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(10ms);
    return process_gone(pid);
  };
  EXPECT_TRUE(gone_soon(parent));
  EXPECT_TRUE(gone_soon(child));
}

TEST(ProcessRun, ChildEndedBySignalReportsIt) {
  test::TempDir dir;
  const auto tool = script(dir, "tool", "kill -9 $$\n");
  auto r = run({tool});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->signaled);
  EXPECT_EQ(r->exit_code, 128 + 9);
}

TEST(FindOnPath, FirstExecutableRegularFileWins) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a" / "tool");  // a directory named like the tool
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "c");
  test::write_file(dir / "b" / "tool", "not executable");
  script(dir, "c/tool", "exit 0\n");
  const std::string path_value =
      ":" + (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string();
  EXPECT_EQ(find_on_path("tool", path_value), dir / "c" / "tool");
  EXPECT_EQ(find_on_path("other", path_value), std::nullopt);
  EXPECT_EQ(find_on_path("c/tool", dir.path().string()), std::nullopt);
  EXPECT_EQ(find_on_path("tool", ""), std::nullopt);
}

}  // namespace
}  // namespace zurera::platform::process
