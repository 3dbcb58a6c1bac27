#pragma once
// Fake GPU tools for tests: the script gpu/fake-gpu-tool installed under the
// tools' names in a temporary bin directory, answering from a copy of a fixture
// scenario (gpu/fixtures/<scenario>/<tool>/<key>.out|.exit|.hang).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::fakes {

class FakeGpuTools {
 public:
  // The fixtures of every scenario (none: start empty and add them with
  // set_output and friends); the fake installed under every tool name.
  FakeGpuTools(std::initializer_list<std::string_view> scenarios,
               std::initializer_list<std::string_view> tools) {
    namespace fs = std::filesystem;
    const auto source = test::source_dir() / "peer/tests/fakes/gpu";
    fs::create_directories(bin_dir());
    fs::create_directories(fixture_dir());
    for (auto scenario : scenarios)
      fs::copy(source / "fixtures" / std::string(scenario), fixture_dir(), fs::copy_options::recursive);
    for (auto tool : tools) {
      const auto target = bin_dir() / std::string(tool);
      fs::copy_file(source / "fake-gpu-tool", target);
      ::chmod(target.c_str(), 0755);
    }
  }
  FakeGpuTools(const FakeGpuTools&) = delete;
  FakeGpuTools& operator=(const FakeGpuTools&) = delete;

  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  std::filesystem::path fixture_dir() const { return dir_ / "fixtures"; }
  std::string tool(std::string_view name) const { return (bin_dir() / std::string(name)).string(); }

  void set_output(std::string_view tool, std::string_view key, const std::string& out) {
    write(tool, key, ".out", out);
  }
  void set_exit(std::string_view tool, std::string_view key, int code) {
    write(tool, key, ".exit", std::to_string(code));
  }
  void set_hang(std::string_view tool, std::string_view key) { write(tool, key, ".hang", ""); }
  void remove(std::string_view tool, std::string_view key, std::string_view suffix) {
    std::filesystem::remove(fixture_dir() / std::string(tool) / (std::string(key) + std::string(suffix)));
  }

  // "<tool> <key>" per call, in call order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(fixture_dir() / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear_calls() const { std::filesystem::remove(fixture_dir() / "calls.log"); }

 private:
  void write(std::string_view tool, std::string_view key, std::string_view suffix, const std::string& bytes) {
    const auto folder = fixture_dir() / std::string(tool);
    std::filesystem::create_directories(folder);
    test::write_file(folder / (std::string(key) + std::string(suffix)), bytes);
  }

  test::TempDir dir_;
  test::ScopedEnv fixtures_env_{"ZURERA_FAKE_GPU_FIXTURES", fixture_dir().string()};
};

}  // namespace zurera::fakes
