#pragma once
// A fresh directory under the system temp folder, removed with everything in it
// when the object goes away.
#include <filesystem>
#include <string>

namespace zurera::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Root of the source tree and of the build tree: ZURERA_SOURCE_DIR and
// ZURERA_BINARY_DIR, which CTest sets for every test; a test program started by
// hand, from any folder, finds them from its own place: the build tree is the
// nearest folder above the program that holds CMakeCache.txt, the source tree
// the one that cache names. "." when neither says. An empty variable counts as unset.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// Whole file as bytes; empty when it does not exist.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace zurera::test
