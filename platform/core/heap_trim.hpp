#pragma once
// Handing the allocator's free memory back to the system. glibc keeps what a
// burst of allocations freed in its arenas for later use, so a process that
// once held many connections or large buffers otherwise stays at that peak
// for good. Elsewhere these do nothing.
#include <cstddef>

namespace zurera::platform::core {

struct HeapUse {
  std::size_t in_use = 0;  // bytes handed out and not freed
  std::size_t free = 0;    // bytes the allocator holds unused
};

// What the allocator holds now, over all its arenas.
HeapUse heap_use();

// Gives the free memory back when the allocator holds more than `threshold`
// bytes unused; true when it did. It walks every arena: call it now and then
// (every few seconds at most), not per request.
bool trim_heap_above(std::size_t threshold);

}  // namespace zurera::platform::core
