#pragma once
// The random 32-byte secret that the at-rest key of the server secrets mixes
// in, kept in an owner-only file beside the database. Created once, on first
// use; never rewritten. Two processes that race to create it end up with the
// same file: the secret is written to a temporary file that is then linked
// into place, which fails when the file already exists.
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/core/bytes.hpp"
#include "platform/core/result.hpp"

namespace zurera::tx_db {

inline constexpr std::size_t kKeyFileSecretSize = 32;
using KeyFileSecret = FixedBytes<kKeyFileSecretSize>;

class KeyFile {
 public:
  explicit KeyFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Reads the secret (creating the file when it is missing); kept in memory
  // after the first success. A file of another size is an error, never replaced.
  Result<KeyFileSecret> secret();

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<KeyFileSecret> secret_;
};

}  // namespace zurera::tx_db
