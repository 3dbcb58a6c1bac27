#include "config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

namespace zurera {
namespace {

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

bool injected(const AtomicWriteFault* fault, AtomicWriteStep step) {
  return fault != nullptr && fault->step == step;
}

// Closes the descriptor and removes the temporary file unless it was renamed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    close();
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void mark_renamed() { renamed_ = true; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
  std::string path_;
  bool renamed_ = false;
};

// Makes the file's directory and a temporary file beside it.
Result<std::unique_ptr<TempFile>> make_temp_beside(const std::filesystem::path& path,
                                                   const AtomicWriteFault* fault) {
  if (path.empty() || !path.has_filename()) return fail(os_error(ENOENT));
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (injected(fault, AtomicWriteStep::create_dirs))
      ec = std::make_error_code(std::errc::permission_denied);
    if (ec) return fail(os_error(ec.value()));
  }
  std::string pattern = path.string() + ".tmp-XXXXXX";
  int fd = injected(fault, AtomicWriteStep::create_temp) ? (errno = EACCES, -1) : ::mkstemp(pattern.data());
  if (fd < 0) return fail(os_error(errno));
  return std::make_unique<TempFile>(fd, std::move(pattern));
}

}  // namespace

Result<void> check_atomic_write(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return fail(os_error(std::filesystem::is_directory(status) ? EISDIR : EINVAL));
  }
  auto temp = make_temp_beside(path, nullptr);
  if (!temp) return fail(temp.error());
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWriteFault* fault) {
  auto made = make_temp_beside(path, fault);
  if (!made) return fail(made.error());
  TempFile& temp = **made;
  const int fd = temp.fd();
  const std::filesystem::path dir = path.parent_path();
  if (::fchmod(fd, 0600) != 0) return fail(os_error(errno));

  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = injected(fault, AtomicWriteStep::write)
                    ? (errno = ENOSPC, -1)
                    : ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    written += static_cast<size_t>(n);
  }
  if (injected(fault, AtomicWriteStep::sync) ? (errno = EIO, true) : ::fsync(fd) != 0)
    return fail(os_error(errno));
  if (temp.close() != 0) return fail(os_error(errno));

  if (injected(fault, AtomicWriteStep::rename) ? (errno = EXDEV, true)
                                               : ::rename(temp.path().c_str(), path.c_str()) != 0)
    return fail(os_error(errno));
  temp.mark_renamed();

  // Make the rename itself durable where the file system allows it; the new
  // content is whole in place already, so a failure here changes nothing.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace zurera
