// What a burst of allocations freed stays with the allocator, and in the
// process's resident memory, until it is handed back.
#include "platform/core/heap_trim.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zurera::platform::core {
namespace {

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// glibc's own allocator is what these tests look at.
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZURERA_NOT_GLIBC_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZURERA_NOT_GLIBC_MALLOC 1
#endif
#endif

TEST(HeapTrim, FreedMemoryGoesBackOnlyPastTheThreshold) {
#if defined(ZURERA_NOT_GLIBC_MALLOC)
  GTEST_SKIP() << "glibc's allocator only";
#endif
  // 64 MiB in blocks small enough for the allocator's own heap; every
  // sixteenth stays, so what is freed lies between blocks in use and the heap
  // cannot shrink from its top by itself.
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kBlocks = 16 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
  for (auto& block : blocks) {
    block = std::make_unique_for_overwrite<char[]>(kBlock);
    std::memset(block.get(), 1, kBlock);
  }
  for (std::size_t i = 0; i < kBlocks; ++i)
    if (i % 16 != 0) blocks[i].reset();

  const HeapUse held = heap_use();
  EXPECT_GT(held.free, std::size_t{48} << 20);
  EXPECT_FALSE(trim_heap_above(held.free + (std::size_t{64} << 20))) << "below the threshold nothing is done";
  const long before = resident_kb();
  EXPECT_TRUE(trim_heap_above(std::size_t{1} << 20));
  const long after = resident_kb();
  EXPECT_LT(after, before - 32 * 1024) << "resident " << before << " kB before, " << after << " kB after";
}

// A large reply's buffers, in a thread of their own as a connection's loop
// would make them: once a larger block was freed, glibc would carve the next
// ones from that thread's arena and keep them resident after they are freed.
TEST(HeapTrim, LargeBlocksGoBackWhenFreedAfterALargerOneWas) {
#if defined(ZURERA_NOT_GLIBC_MALLOC)
  GTEST_SKIP() << "glibc's allocator only";
#endif
  map_large_blocks_apart();
  auto touched = [](std::size_t bytes) {
    auto block = std::make_unique_for_overwrite<char[]>(bytes);
    std::memset(block.get(), 1, bytes);
    return block;
  };
  long held = 0;
  long after = 0;
  std::thread([&] {
    touched(std::size_t{16} << 20).reset();
    std::vector<std::unique_ptr<char[]>> reply;
    for (int i = 0; i < 6; ++i) reply.push_back(touched(std::size_t{4} << 20));
    held = resident_kb();
    reply.clear();
    after = resident_kb();
  }).join();
  EXPECT_LT(after, held - 16 * 1024) << "resident " << held << " kB while held, " << after << " kB after";
}

}  // namespace
}  // namespace zurera::platform::core
