// A test program finds the source and build trees wherever it is started
// from, with or without the variables CTest sets.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::test {
namespace {

using namespace std::chrono_literals;

TEST(TestTrees, NameTheSourceAndTheBuild) {
  EXPECT_TRUE(std::filesystem::is_regular_file(source_dir() / "platform/core/tests/test_trees_test.cpp"))
      << source_dir();
  EXPECT_TRUE(std::filesystem::is_regular_file(binary_dir() / "CMakeCache.txt")) << binary_dir();
}

TEST(TestTrees, FoundFromTheProgramWhenStartedInAnotherFolder) {
  TempDir elsewhere;
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  ChildProcess child("/bin/sh",
                     {"-c", "cd \"$1\" && exec \"$2\" --gtest_filter=TestTrees.NameTheSourceAndTheBuild",
                      "sh", elsewhere.path().string(), program.string()},
                     {"ZURERA_SOURCE_DIR=", "ZURERA_BINARY_DIR="});
  EXPECT_EQ(child.wait(30s), 0) << child.out() << child.err();
}

}  // namespace
}  // namespace zurera::test
