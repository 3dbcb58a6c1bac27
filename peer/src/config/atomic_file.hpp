#pragma once
// Replaces a file's content so that a crash or a failed write never leaves a
// short file: the bytes go to a new temporary file in the same directory
// (mode 0600), which is flushed to disk and then renamed over the old file.
#include <filesystem>
#include <string_view>

#include "platform/core/result.hpp"

namespace zurera {

// The steps of a write, in order. Tests fail one on purpose to see that the old
// file survives every failure.
enum class AtomicWriteStep { create_dirs, create_temp, write, sync, rename };

struct AtomicWriteFault {
  AtomicWriteStep step;
};

// Creates missing parent directories, then writes `bytes` as the new content of
// `path`. The error text is the operating system's message of the failed step.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWriteFault* fault = nullptr);

// Whether a write to `path` can succeed, as far as can be told without
// writing it: something there is a regular file (or nothing is), its directory
// exists or can be made, and a temporary file can be created beside it (it is
// removed at once). The error text is the operating system's message.
Result<void> check_atomic_write(const std::filesystem::path& path);

}  // namespace zurera
