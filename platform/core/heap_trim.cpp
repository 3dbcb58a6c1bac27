#include "platform/core/heap_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zurera::platform::core {

void map_large_blocks_apart(std::size_t threshold) {
#if defined(__GLIBC__)
  // Setting the bound also stops glibc from raising it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
#else
  (void)threshold;
#endif
}

HeapUse heap_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  // Memory mapped for single large blocks is in use until freed, then gone.
  return HeapUse{.in_use = info.uordblks + info.hblkhd, .free = info.fordblks};
#else
  return {};
#endif
}

bool trim_heap_above(std::size_t threshold) {
#if defined(__GLIBC__)
  if (heap_use().free <= threshold) return false;
  ::malloc_trim(0);
  return true;
#else
  (void)threshold;
  return false;
#endif
}

}  // namespace zurera::platform::core
