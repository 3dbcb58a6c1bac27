#include "platform/core/test_support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace zurera::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zurera-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

namespace fs = std::filesystem;

// The build tree that holds the running program, or none.
std::optional<fs::path> build_tree_of_program() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) return dir;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// The source tree that build tree was configured from (its cache's CMAKE_HOME_DIRECTORY).
std::optional<fs::path> source_tree_of_build(const fs::path& build) {
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  std::ifstream cache(build / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(kKey)) return fs::path(line.substr(kKey.size()));
  }
  return std::nullopt;
}

fs::path tree_path(const char* variable, bool source) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return fs::path(value);
  const auto build = build_tree_of_program();
  if (!build) return ".";
  if (!source) return *build;
  return source_tree_of_build(*build).value_or(".");
}

}  // namespace

std::filesystem::path source_dir() {
  return tree_path("ZURERA_SOURCE_DIR", true);
}
std::filesystem::path binary_dir() {
  return tree_path("ZURERA_BINARY_DIR", false);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace zurera::test
