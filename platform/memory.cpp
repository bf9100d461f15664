#include "platform/memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace vl::platform {

namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

/// jemalloc's control entry point when jemalloc is the process's allocator.
Mallctl jemalloc_control() {
    static const Mallctl control = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
    return control;
}

using Nallocx = std::size_t (*)(std::size_t, int);

/// jemalloc's size-class query when jemalloc is the process's allocator.
Nallocx jemalloc_size_class() {
    static const Nallocx size_class = reinterpret_cast<Nallocx>(::dlsym(RTLD_DEFAULT, "nallocx"));
    return size_class;
}

}  // namespace

std::size_t allocation_size(std::size_t bytes) {
    if (const Nallocx size_class = jemalloc_size_class()) return size_class(bytes == 0 ? 1 : bytes, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return bytes;
#else
    // glibc: maps what reaches its mapping threshold (128 KiB unless it adapted upwards) in whole pages, and serves the
    // rest from chunks of 16-byte steps that carry an 8-byte header.
    constexpr std::size_t kPage = 4096;
    if (bytes >= 128 * 1024) return (bytes + 16 + kPage - 1) / kPage * kPage;
    return (bytes + 8 + 15) / 16 * 16;
#endif
}

void give_back_free_memory() {
    if (const Mallctl control = jemalloc_control()) {
        // 4096 is MALLCTL_ARENAS_ALL: every arena.
        (void)control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

}  // namespace vl::platform
