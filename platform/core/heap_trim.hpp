#pragma once
// Handing the allocator's free memory back to the system. glibc keeps what a
// burst of allocations freed in its arenas for later use, so a process that
// once held many connections or large buffers otherwise stays at that peak
// for good. Elsewhere these do nothing.
//
// Large blocks: glibc gives a block of 128 KiB or more a mapping of its own,
// which goes back to the system when the block is freed, but it raises that
// bound to the size of the largest such block freed so far (up to 32 MiB).
// After one large reply (a 10 MB event, say), the blocks of the next ones are
// carved from the arenas of the threads that made them, and what they leave
// behind stays resident, a great deal of it even after malloc_trim, which
// does not shrink the arenas of threads other than the first.
#include <cstddef>

namespace zurera::platform::core {

struct HeapUse {
  std::size_t in_use = 0;  // bytes handed out and not freed
  std::size_t free = 0;    // bytes the allocator holds unused
};

// Blocks of this size or more have a mapping of their own.
inline constexpr std::size_t kLargeBlockBytes = 256 * 1024;

// From now on every block of at least `threshold` bytes has a mapping of its
// own, whatever was freed before, and goes back to the system when it is
// freed. Called once by a program at its start.
void map_large_blocks_apart(std::size_t threshold = kLargeBlockBytes);

// What the allocator holds now, over all its arenas.
HeapUse heap_use();

// Free memory the allocator may hold before a periodic trim hands it back:
// less is left alone, since a trim walks every arena.
inline constexpr std::size_t kHeapTrimThreshold = 16 * 1024 * 1024;

// Gives the free memory back when the allocator holds more than `threshold`
// bytes unused; true when it did. It walks every arena: call it now and then
// (every few seconds at most), not per request.
bool trim_heap_above(std::size_t threshold);

}  // namespace zurera::platform::core
