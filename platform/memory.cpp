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

}  // namespace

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
