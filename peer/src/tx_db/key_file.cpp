#include "tx_db/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/crypto/random.hpp"

namespace zurera::tx_db {

namespace {

std::string errno_text(const std::string& step, const std::filesystem::path& path) {
  return step + " " + path.string() + ": " + std::strerror(errno);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<KeyFileSecret> read_secret(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(errno_text("open key file", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_text("stat key file", path));
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kKeyFileSecretSize)) {
    return fail("key file " + path.string() + ": expected a file of " + std::to_string(kKeyFileSecretSize) +
                " bytes");
  }
  if ((info.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
  KeyFileSecret secret{};
  std::size_t have = 0;
  while (have < secret.size()) {
    const ssize_t n = ::read(fd.get(), secret.data() + have, secret.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text("read key file", path));
    have += static_cast<std::size_t>(n);
  }
  return secret;
}

// Writes a fresh secret to a temporary file and links it into place; EEXIST
// means another writer got there first, which is fine.
Result<void> create_secret(const std::filesystem::path& path) {
  const std::filesystem::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errno_text("create key file", temp));
  const auto secret = platform::crypto::random_fixed<kKeyFileSecretSize>();
  std::size_t done = 0;
  while (done < secret.size()) {
    const ssize_t n = ::write(fd.get(), secret.data() + done, secret.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = errno_text("write key file", temp);
      ::unlink(temp.c_str());
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    auto error = errno_text("sync key file", temp);
    ::unlink(temp.c_str());
    return fail(error);
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int saved = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && saved != EEXIST) {
    errno = saved;
    return fail(errno_text("install key file", path));
  }
  return {};
}

}  // namespace

Result<KeyFileSecret> KeyFile::secret() {
  std::lock_guard lock(mutex_);
  if (secret_) return *secret_;
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0 && errno == ENOENT) {
    auto created = create_secret(path_);
    if (!created) return std::unexpected(std::move(created.error()));
  }
  auto existing = read_secret(path_);
  if (!existing) return existing;
  secret_ = *existing;
  return *existing;
}

}  // namespace zurera::tx_db
