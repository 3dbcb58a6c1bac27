// A slow disk for a program under test, loaded with LD_PRELOAD: every fsync
// and fdatasync takes ZURERA_TEST_SYNC_DELAY_MS milliseconds longer, as a
// disk shared with a busy machine can; with ZURERA_TEST_SYNC_SUFFIX set, only
// those of files whose path ends with it. The rest of the program is untouched.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool slow_file(int fd) {
  static const char* suffix = std::getenv("ZURERA_TEST_SYNC_SUFFIX");
  if (suffix == nullptr) return true;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = readlink(link.c_str(), path, sizeof path);
  return size > 0 && std::string_view(path, static_cast<std::size_t>(size)).ends_with(suffix);
}

void wait_like_a_busy_disk(int fd) {
  static const long delay_ms = [] {
    const char* set = std::getenv("ZURERA_TEST_SYNC_DELAY_MS");
    return set ? std::atol(set) : 0L;
  }();
  if (delay_ms <= 0) return;
  const int saved = errno;
  if (!slow_file(fd)) {
    errno = saved;
    return;
  }
  timespec left{delay_ms / 1000, (delay_ms % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

using SyncCall = int (*)(int);

SyncCall next(const char* name) {
  return reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall real = next("fsync");
  wait_like_a_busy_disk(fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next("fdatasync");
  wait_like_a_busy_disk(fd);
  return real(fd);
}
