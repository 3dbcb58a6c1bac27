#include "platform/core/test_support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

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

static std::filesystem::path env_path(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

std::filesystem::path source_dir() { return env_path("ZURERA_SOURCE_DIR", "."); }
std::filesystem::path binary_dir() { return env_path("ZURERA_BINARY_DIR", "."); }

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
