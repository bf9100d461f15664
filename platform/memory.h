#pragma once
// Giving the allocator's free memory back to the system, and what it hands out for a request.
//
// An allocator keeps what the process frees for its next allocations: after a burst of large requests the process
// would keep the burst's peak resident for good (glibc keeps freed memory in its arenas; jemalloc, which the release
// gateway links, returns it only gradually, and only while the process keeps allocating). give_back_free_memory()
// returns it at once: jemalloc purges the unused pages of every arena, glibc trims its heaps. Which allocator serves
// the process is found when it runs (a sanitizer build keeps its own, which this leaves alone).

#include <cstddef>

namespace vl::platform {

/// Returns the allocator's unused pages to the system. Blocks for as long as that takes (milliseconds for
/// hundreds of MB): call it off the threads that serve requests.
void give_back_free_memory();

/// What the process's allocator takes for an allocation of `bytes`: jemalloc's size class (up to a quarter more than
/// asked for a large one: 1,000,001 bytes take 1,048,576), glibc's chunk (16-byte steps with its 8-byte header, whole
/// pages for what it maps), the bytes themselves under a sanitizer's allocator. Cheap: no allocation is made.
std::size_t allocation_size(std::size_t bytes);

}  // namespace vl::platform
